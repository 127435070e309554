// Entry point of the tethering helper. The host starts the program as a child process and
// speaks to it in frames over stdin/stdout; the program serves the frames until the host
// closes stdin or sends "shutdown". Command-line options are for people and scripts only.
//
// LUMIGRADE_ECHO_LOG=1 in the environment echoes every log line as it is logged, through
// the C library's stdout. Descriptor 1 points at stderr by then, so the lines appear on
// stderr, and the echo itself shows that stray output never reaches the frame pipe.
#include "LumigradeVersion.h"
#include "app/AppDelegate.h"
#include "app/DesktopShell.h"
#include "app/ImageCaptureRoduduService.h"
#include "app/RoduduPipe.h"
#include "app/RoduduService.h"
#include "app/TetherService.h"
#include "app/ui/Appearance.h"
#include "app/ui/PreferenceController.h"
#include "app/ui/QtShell.h"
#include "camera/control/CalibrationEngine.h"
#include "camera/control/CameraData.h"
#include "camera/control/CameraMemory.h"
#include "camera/control/CameraServices.h"
#include "camera/device/RawImageInterpreter.h"
#include "camera/device/RawVideoCodec.h"
#include "capture/LensKeystoneGeometry.h"
#include "core/foundation/AlertPresenter.h"
#include "core/foundation/DebugManager.h"
#include "core/metacollection/MetaCollection.h"
#include "core/rawimage/RawPreviewDecimator.h"
#include "platform/runloop/RunLoop.h"
#include "processing/bayernr/BayerNoiseReductionMetal.h"
#include "processing/color/ColorServices.h"
#include "processing/color/RawColorParams.h"
#include "processing/demosaic_dcb/DemosaicFilter.h"
#include "processing/lens/FringeStages.h"
#include "processing/lens/LensServices.h"
#include "processing/multishot/MultiShot.h"
#include "processing/gpu/FilterFamily.h"
#include "processing/gpu/MetalDevice.h"
#include "processing/noise/NoiseFilter.h"
#include "processing/rawcorrection/DustGain.h"
#include "processing/rawcorrection/RawCorrectionServices.h"
#include "processing/rawcorrection/TaskRawCorrection.h"
#include "processing/seams/SeamServices.h"
#include "processing/tone/EVFilter.h"
#include "processing/tone/highlight/HighlightFilters.h"
#include "processing/tone/sharpen/SharpenAndBlur.h"
#include "SimulatedCamera.h"

#include <QApplication>

#include <csignal>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

class CEchoingDebugManager : public CDebugManager {
public:
    using CDebugManager::CDebugManager;
    void AddLine(const std::string& text) override
    {
        CDebugManager::AddLine(text);
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
};

void EchoLogWhenAsked()
{
    const char* echo = std::getenv("LUMIGRADE_ECHO_LOG");
    if (echo == nullptr || std::strcmp(echo, "1") != 0)
        return;
    // The echoing manager takes the first one's place before anything has used the log, and
    // lives until exit as the first one would have. The first is released here: a pointer
    // merely kept to it may be optimised away, and the leak checker then reports it.
    std::unique_ptr<CDebugManager> first(gDebugManager);
    gDebugManager = std::make_unique<CEchoingDebugManager>("Lumigrade.log").release();
}

}  // namespace

int main(int argc, char** argv)
{
    bool systemCameras = false;
    bool simulatedCamera = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--system-cameras") == 0)
            systemCameras = true;
        if (std::strcmp(argv[i], "--simulated-camera") == 0)
            simulatedCamera = true;
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", LUMIGRADE_EXECUTABLE, LUMIGRADE_VERSION);
            return 0;
        }
    }

    if (systemCameras && simulatedCamera) {
        std::fprintf(stderr, "lumigrade: --system-cameras and --simulated-camera exclude each other\n");
        return 2;
    }
    // The simulated camera's bus becomes the USB library's backend before anything opens the
    // USB stack; it outlives the camera core, which lets go of its devices first.
    std::unique_ptr<usbsim::SimulatedCamera> simulated;
    if (simulatedCamera) {
        std::string error;
        simulated = usbsim::SimulatedCamera::Install(error);
        if (!simulated) {
            std::fprintf(stderr, "lumigrade: no simulated camera: %s\n", error.c_str());
            return 1;
        }
        simulated->ControlBySignals();
    }

    // A host that closes its end makes writes fail with EPIPE instead of killing us.
    std::signal(SIGPIPE, SIG_IGN);
    int frames = TakeStandardOutputForFrames();
    if (frames < 0) {
        std::fprintf(stderr, "lumigrade: cannot keep stdout for the host protocol\n");
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    EchoLogWhenAsked();

    int input = STDIN_FILENO;
    if (systemCameras) {
        // libgphoto2 closes descriptor 0 whenever it ends a session on a network camera:
        // the requests are read from a copy, and descriptor 0 holds /dev/null.
        input = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        int null = open("/dev/null", O_RDONLY);
        if (input < 0 || null < 0 || dup2(null, STDIN_FILENO) < 0) {
            std::fprintf(stderr, "lumigrade: cannot move the request input off descriptor 0\n");
            return 1;
        }
        close(null);
    }

    // Raw files' embedded previews are read by the camera device layer's interpreter, and raw
    // video frames decoded by its codec.
    CameraDevice::RegisterRawImageInterpreter();
    CameraDevice::RegisterRawVideoCodec();
    // Calibration headers in raw files are read by the raw correction; stored captures are
    // corrected again by the camera data's run.
    RegisterRawCorrectionServices();
    // Capture records carry the seam recipe in the seam corrections' stream form; the image
    // correction's custom white (flat field) comes from the seam corrections too.
    RegisterSeamServices();
    // The raw files' previews made again from their raw samples run on the image library's
    // decimator; the camera data adds its block builder.
    RegisterRawPreviewDecimator();
    CameraControl::RegisterCameraDataServices();
    // Multi-shot captures give that decimator one shot's Bayer plane; the capture manager and the
    // camera's shot sequence merge their shots with the multi-shot object.
    RegisterMultiShotServices();
    // The camera builds its calibration objects over the raw correction's engine.
    CameraControl::RegisterCalibrationEngine();
    // The camera starts one "Raw Correction" worker for the streaming correction of its shots.
    SetRawCorrectionTaskMaker(&RawCorrection::NewRawCorrectionTask);
    // Captures are fetched into the camera's own block pool.
    CameraControl::RegisterCameraMemory();
    // The RGB chain's ICC stage and the profile kinds of the image correction.
    RegisterColorServices();
    // The exposure stage joins the render chains; the camera data's DNG colour comes from the
    // sensors' colour LUTs (the IR filter code is the LUT's sensor variant).
    RegisterToneStages();
    // The raw chain's "Noise" stage and the RGB noise decision; raw descriptions estimate
    // their black deviation and DNG export removes multi-shot hot pixels through the noise
    // layer's rules.
    RegisterNoiseServices();
    // The burn-out clip and the highlight desaturation join the render chains.
    RegisterHighlightStages();
    // The image data builds its line sharpeners through the tone layer; the "sharpness" stage
    // joins the render chains.
    RegisterSharpener();
    // The raw chain's "demosaic" and "Greengreen" stages.
    RegisterDemosaicStages();
    CameraControl::SetNeutralColorMatrixProvider(
        [](int32_t sensorType, int32_t irFilter, int32_t illuminant, double matrix[9]) {
            GetNeutralColorMatrix(sensorType, irFilter, illuminant, 0).Get(matrix);
            return true;
        });
    // Dust is estimated in the sensors' colour space, from the same LUTs.
    SetDustColorMatrixProvider([](int32_t kelvin, int32_t sensorType, int32_t variant, int32_t flag) {
        return GetSensorColorMatrix(kelvin, sensorType, variant, flag);
    });
    // The EXIF and XMP of exported captures come from the metadata collection.
    RegisterMetaCollection();
    // Lens infos look their lenses up in the built-in lens tables, lens codes become focal
    // lengths and the raw correction takes its diffusion profile from the lens data; the
    // aberration and RGB lens stages join the render chains and dust spots follow the lens.
    RegisterLensServices();
    // The capture flow's preview files and the native export take their keystone from the lens
    // layer.
    RegisterKeystoneGeometry();
    // The false-colour and colour fringe stages join the render chains.
    RegisterFringeStages();
    // The GPU devices' start-up benchmark and the noise layer's GPU passes reach the Bayer
    // noise reduction's kernels (nothing touches a device until "gpuExport" asks for one).
    RegisterBayerNrGpu();
    // The GPU filter classes can be made by name from here on.
    cimg::RegisterGpuFilters();
    // The preferences window offers GPU export only where a usable device exists.
    PreferenceController::SetGpuCheck([] { return MetalDevice::isSupported(); });

    CRunLoop loop;
    CRunLoop::SetMain(&loop);
    int status = 0;
    {
        // With a display the main loop runs inside the toolkit's, alerts are message boxes and
        // the tether service has its control panel and status item. The toolkit comes first
        // and goes last: the panel lives as long as the service that shows it.
        std::optional<QApplication> application;
        std::unique_ptr<CDesktopShell> desktop;
        if (QtShell::HasDisplay()) {
            application.emplace(argc, argv);
            application->setPalette(AppearanceController::Appearance());
            if (!systemCameras)
                desktop = std::make_unique<CDesktopShell>();
        }
        // --system-cameras serves the cameras the system finds instead of the camera core.
        std::unique_ptr<CTetherService> service;
        if (systemCameras) {
            service = CreateImageCaptureRoduduService(loop);
        } else if (desktop) {
            std::unique_ptr<VNRoduduService> rodudu =
                CreateRoduduService([&desktop](VNRoduduService& made) { desktop->Attach(made); });
            if (rodudu)
                desktop->Started(*rodudu);
            service = std::move(rodudu);
        } else {
            service = CreateTetherService();
        }
        RoduduTask task(loop, std::move(service), input, frames);
        if (task.IsValid()) {
            loop.Post([&task] { task.applicationDidFinishLaunching(); });
            if (application) {
                SetAlertPresenter(std::make_shared<CQtAlertPresenter>());
                CQtRunLoopDriver driver(loop);
                QApplication::exec();
                SetAlertPresenter(nullptr);
            } else {
                DebugLog("No display: running without windows; alerts go to the log");
                loop.Run();
            }
            task.willShutdown();
        } else {
            status = 1;
        }
        if (desktop)
            desktop->Closing();
    }
    CRunLoop::SetMain(nullptr);
    simulated.reset();
    close(frames);
    return status;
}
