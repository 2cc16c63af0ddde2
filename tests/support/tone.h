#pragma once

// Measures recorded sound: how loud it is and which tone it carries, for
// tests that play a sine into a sound server and check what was captured.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>

namespace zibtest {

// Root mean square of 16-bit samples as a fraction of full scale: 0 for
// silence, about 0.707 for a full-scale sine.
inline double rms(const int16_t* samples, size_t count) {
    if (count == 0) {
        return 0.0;
    }
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        const double sample = samples[i] / 32768.0;
        sum += sample * sample;
    }
    return std::sqrt(sum / static_cast<double>(count));
}

// Power of the signal at frequency hz (Goertzel's algorithm over the whole
// buffer, Hann-windowed so that a strong tone does not leak into far bins).
inline double tonePower(const int16_t* samples, size_t count, int sampleRate, double hz) {
    if (count < 2 || sampleRate <= 0) {
        return 0.0;
    }
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hz / sampleRate);
    double previous = 0;
    double beforePrevious = 0;
    for (size_t i = 0; i < count; ++i) {
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                   static_cast<double>(count - 1));
        const double current = samples[i] * window + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

// The frequency between from and to (in steps of step Hz) that carries the
// most power; 0 when the samples are silent.
inline double dominantFrequency(const int16_t* samples, size_t count, int sampleRate, double from = 50.0,
                                double to = 5000.0, double step = 10.0) {
    double best = 0.0;
    double bestPower = 0.0;
    for (double hz = from; hz <= to + step / 2; hz += step) {
        const double power = tonePower(samples, count, sampleRate, hz);
        if (power > bestPower) {
            bestPower = power;
            best = hz;
        }
    }
    return best;
}

} // namespace zibtest
