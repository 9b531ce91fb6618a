#include "weighting.h"

#include <fftw3.h>

#include <cmath>
#include <mutex>

#include "speaker_facts.h"

namespace vox {

double speakerResponse(double hz) {
    const double order2 = 2 * sim::SpeakerSound::FilterOrder;
    double high = std::pow(hz / sim::SpeakerSound::HighPassHz, order2),
           low = std::pow(hz / sim::SpeakerSound::LowPassHz, order2);
    return std::sqrt(high / (1 + high)) / std::sqrt(1 + low);
}

double aWeighting(double hz) {
    auto raw = [](double f) {
        const double f2 = f * f;
        return 12194.0 * 12194.0 * f2 * f2 /
               ((f2 + 20.6 * 20.6) * std::sqrt((f2 + 107.7 * 107.7) * (f2 + 737.9 * 737.9)) * (f2 + 12194.0 * 12194.0));
    };
    return raw(hz) / raw(1000.0);
}

double heldWithoutImages(double cyclesPerSample) {
    const double pi = 3.14159265358979323846, pass = 0.55, stop = 0.6, f = std::fabs(cyclesPerSample);
    if (f <= pass) return 1;
    if (f >= stop) return 0;
    return 0.5 + 0.5 * std::cos(pi * (f - pass) / (stop - pass));
}

namespace {

// At these sizes FFTW's planner takes longer than the transform: each
// thread keeps the plans it made, one for each size, direction and
// alignment (a plan is made for one), and runs them on new arrays. The
// planner is not thread-safe (FFTW's manual, 5.4); running plans is.
std::mutex fftwPlanner;

class FftPlans {
public:
    FftPlans() = default;
    FftPlans(const FftPlans&) = delete;
    FftPlans& operator=(const FftPlans&) = delete;
    ~FftPlans() {
        std::lock_guard<std::mutex> hold(fftwPlanner);
        for (const Plan& p : plans_) fftw_destroy_plan(p.plan);
    }
    fftw_plan inPlace(fftw_complex* data, int size, int sign) {
        const int alignment = fftw_alignment_of(reinterpret_cast<double*>(data));
        for (const Plan& p : plans_)
            if (p.size == size && p.sign == sign && p.alignment == alignment) return p.plan;
        std::lock_guard<std::mutex> hold(fftwPlanner);
        // FFTW_ESTIMATE leaves the array as it is while planning.
        plans_.push_back({size, sign, alignment, fftw_plan_dft_1d(size, data, data, sign, FFTW_ESTIMATE)});
        return plans_.back().plan;
    }

private:
    struct Plan {
        int size, sign, alignment;
        fftw_plan plan;
    };
    std::vector<Plan> plans_;
};

}  // namespace

void fft(std::vector<Complex>& a, bool inverse) {
    // std::complex<double> has fftw_complex's layout (FFTW manual, 4.1.1).
    fftw_complex* data = reinterpret_cast<fftw_complex*>(a.data());
    static thread_local FftPlans plans;
    fftw_execute_dft(plans.inPlace(data, int(a.size()), inverse ? FFTW_BACKWARD : FFTW_FORWARD), data, data);
    if (inverse)
        for (Complex& x : a) x /= double(a.size());
}

std::vector<Complex> minimumPhase(const std::vector<double>& magnitude) {
    const size_t n = magnitude.size();
    std::vector<Complex> c(n);
    for (size_t k = 0; k < n; ++k) c[k] = std::log(magnitude[k]);
    fft(c, true);
    for (size_t i = 1; i < n / 2; ++i) c[i] *= 2.0;
    for (size_t i = n / 2 + 1; i < n; ++i) c[i] = 0;
    fft(c, false);
    for (Complex& x : c) x = std::exp(x);
    return c;
}

std::vector<double> minimumPhaseTaps(const std::vector<double>& magnitude, size_t taps) {
    std::vector<Complex> impulse = minimumPhase(magnitude);
    fft(impulse, true);
    std::vector<double> h(taps);
    for (size_t j = 0; j < taps; ++j) h[j] = impulse[j].real() / impulse[0].real();
    return h;
}

}  // namespace vox
