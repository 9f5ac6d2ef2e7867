#pragma once
// Linear convolution by overlap-add over FFT blocks, for scenes too long for the direct sum (an
// hour of audio through a half-second room response).

#include <vector>

namespace zentavo::bench {

// `signal` through `response`, truncated to the length of `signal`; the same result as the
// direct sum to within float rounding.
std::vector<float> fastConvolve(const std::vector<float>& signal, const std::vector<float>& response);

}  // namespace zentavo::bench
