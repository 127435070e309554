/*
 * Builds ICC profiles in memory with LittleCMS and stores them as files. WriteAll walks the list
 * from Names and hands each name to Write, which gets the bytes from Make and puts them on disk
 * through a temporary file. A failure to build travels as an empty byte vector up to Write, where
 * it becomes false. A name added to Names needs a matching branch in Make, or WriteAll reports
 * failure.
 */
#include "tools/profiles/StandardProfiles.h"

#include <lcms2.h>

#include <cstdio>
#include <fstream>

namespace standardprofiles {
namespace {

// Rows are X, Y and Z, columns are red, green and blue. Each row adds up to the D50 white, here
// 0.96419, 1.0 and 0.82491, so full red, green and blue together land on the white point.
const double kWideRgb[9] = {0.64912, 0.18858, 0.12649, 0.29886, 0.65745, 0.04369, 0.00464, 0.04303, 0.77724};
const double kAdobeRgb[9] = {0.60974, 0.20528, 0.14919, 0.31111, 0.62567, 0.06322, 0.01947, 0.06087, 0.74457};

void SetDescription(cmsHPROFILE profile, const std::string& description)
{
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", description.c_str());
    // The tag keeps its own copy, so the text object can be freed right after.
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
}

// Takes over the profile and closes it on every path, so it must be the last call on it. A null
// profile gives an empty result.
std::vector<uint8_t> Save(cmsHPROFILE profile)
{
    std::vector<uint8_t> bytes;
    cmsUInt32Number size = 0;
    // With a null buffer the library only reports the size needed; the second call fills the
    // buffer.
    if (profile && cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size))
            bytes.clear();
    }
    if (profile)
        cmsCloseProfile(profile);
    return bytes;
}

std::vector<uint8_t> Make(const std::string& name)
{
    if (name == "Varnelholm RGB")
        return MakeRgbProfile(name, cmsSigInputClass, kWideRgb, 2.2);
    if (name == "Adobe RGB (1998)")
        return MakeRgbProfile(name, cmsSigDisplayClass, kAdobeRgb, 2.2);
    if (name == "Generic Gray Profile.icc")
        return MakeGrayProfile("Generic Gray Profile", cmsSigDisplayClass, 1.8);
    if (name == "Generic Gray Gamma 2.2 Profile")
        return MakeGrayProfile(name, cmsSigDisplayClass, 2.2);
    if (name == "sRGB Profile.icc") {
        cmsHPROFILE profile = cmsCreate_sRGBProfile();
        SetDescription(profile, "sRGB Profile");
        cmsSetDeviceClass(profile, cmsSigDisplayClass);
        return Save(profile);
    }
    if (name == "Generic Lab Profile") {
        cmsHPROFILE profile = cmsCreateLab4Profile(nullptr);
        SetDescription(profile, name);
        cmsSetDeviceClass(profile, cmsSigColorSpaceClass);
        return Save(profile);
    }
    return {};
}

}  // namespace

std::vector<std::string> Names()
{
    return {"Varnelholm RGB",   "sRGB Profile.icc", "Adobe RGB (1998)", "Generic Gray Profile.icc",
            "Generic Gray Gamma 2.2 Profile", "Generic Lab Profile"};
}

std::string FileNameOf(const std::string& name)
{
    return name.size() >= 4 && name.compare(name.size() - 4, 4, ".icc") == 0 ? name : name + ".icc";
}

std::vector<uint8_t> MakeRgbProfile(const std::string& description, uint32_t profileClass, const double matrix[9],
                                    double gamma)
{
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 4.3);
    cmsSetDeviceClass(profile, cmsProfileClassSignature(profileClass));
    cmsSetColorSpace(profile, cmsSigRgbData);
    cmsSetPCS(profile, cmsSigXYZData);
    cmsSetHeaderRenderingIntent(profile, INTENT_PERCEPTUAL);
    SetDescription(profile, description);
    cmsCIEXYZ columns[3];
    // Turns the row-major matrix into one XYZ value per primary: red of kWideRgb becomes 0.64912,
    // 0.29886, 0.00464.
    for (int c = 0; c < 3; ++c)
        columns[c] = {matrix[c], matrix[3 + c], matrix[6 + c]};
    cmsWriteTag(profile, cmsSigRedColorantTag, &columns[0]);
    cmsWriteTag(profile, cmsSigGreenColorantTag, &columns[1]);
    cmsWriteTag(profile, cmsSigBlueColorantTag, &columns[2]);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
    cmsWriteTag(profile, cmsSigRedTRCTag, curve);
    cmsWriteTag(profile, cmsSigGreenTRCTag, curve);
    cmsWriteTag(profile, cmsSigBlueTRCTag, curve);
    cmsFreeToneCurve(curve);
    return Save(profile);
}

std::vector<uint8_t> MakeGrayProfile(const std::string& description, uint32_t profileClass, double gamma)
{
    cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    if (profile) {
        cmsSetDeviceClass(profile, cmsProfileClassSignature(profileClass));
        SetDescription(profile, description);
    }
    return Save(profile);
}

bool Write(const std::string& folder, const std::string& name)
{
    std::vector<uint8_t> bytes = Make(name);
    if (bytes.empty())
        return false;
    const std::string path = folder + "/" + FileNameOf(name);
    const std::string temporary = path + ".tmp";
    {
        // The stream closes at the end of this block, before the rename, so the final path gets
        // the file only once all bytes are out.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out.flush())
            return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

bool WriteAll(const std::string& folder)
{
    bool ok = true;
    // Write stands before `ok` in the expression, so the remaining profiles are still written
    // after one fails.
    for (const auto& name : Names())
        ok = Write(folder, name) && ok;
    return ok;
}

}  // namespace standardprofiles
