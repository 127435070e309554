#pragma once
// The OpenCV peer of the clarity benchmarks: a Laplacian pyramid of an image (pyrDown, pyrUp
// and subtract per level until the smaller side is at most minSize), collapsed again with
// pyrUp and add.

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

inline cv::Mat OpenCvRoundTrip(const cv::Mat& image, int minSize)
{
    std::vector<cv::Mat> gaussian{image}, laplacian;
    while (std::min(gaussian.back().cols, gaussian.back().rows) > minSize) {
        cv::Mat down, up, detail;
        cv::pyrDown(gaussian.back(), down);
        cv::pyrUp(down, up, gaussian.back().size());
        cv::subtract(gaussian.back(), up, detail);
        laplacian.push_back(detail);
        gaussian.push_back(down);
    }
    cv::Mat current = gaussian.back();
    for (size_t k = laplacian.size(); k-- > 0;) {
        cv::Mat up;
        cv::pyrUp(current, up, laplacian[k].size());
        cv::add(up, laplacian[k], current);
    }
    return current;
}
