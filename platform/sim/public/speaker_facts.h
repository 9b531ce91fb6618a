// The PC speaker's sound as the simulated PC renders it, named once for the
// renderer (audio/audio_renderer.cpp, which says where the figures come from)
// and for whoever models the same sound (voxmake's encoder, the benchmarks).
#pragma once

namespace sim {
namespace SpeakerSound {

// The rate of the rendered sound, samples a second.
constexpr unsigned OutputRate = 48000;
// The speaker's response: Butterworth high-pass and low-pass filters of this
// order at these corners.
constexpr double HighPassHz = 120.0;
constexpr double LowPassHz = 4300.0;
constexpr int FilterOrder = 3;
// A full travel of the cone at the output, as a share of full scale. The
// response's impulse response sums to 2.75 in magnitude, so no movement of
// the cone (between its two positions) can give more than 1.375 travels:
// with this gain, 0.99 of full scale, and nothing clips. A full swing
// comes near it: a square wave of full travel at 180 Hz, the loudest,
// peaks at 0.90 of full scale; a single step at 0.68.
constexpr double OutputGain = 0.72;

}  // namespace SpeakerSound
}  // namespace sim
