/*
 * Derives a card's position and traits purely from the seed, the card's index and the time, and
 * keeps no state between calls. The seed and index are hashed into one sine path per axis, which
 * is then evaluated around the middle of the floor. Traits come from a separate hash of the same
 * inputs, so calls may come in any order.
 */
#include "floor_motion.hpp"

#include <cmath>
#include <numbers>

namespace uwb_sim {
namespace {

// splitmix64: a cheap, well-mixed hash so that neighbouring cards get unrelated paths.
std::uint64_t mix(std::uint64_t v) {
    v += 0x9e3779b97f4a7c15ULL;
    v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ULL;
    v = (v ^ (v >> 27)) * 0x94d049bb133111ebULL;
    return v ^ (v >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, so the result lies in [0, 1).
double unit_from(std::uint64_t v) {
    return static_cast<double>(v >> 11) * 0x1.0p-53;
}

struct card_path {
    double amplitude_x, amplitude_y;
    double omega_x, omega_y;  // rad/s
    double phase_x, phase_y;
};

// Cards stay 5 % away from the walls.
constexpr double amplitude_share = 0.45;

card_path path_of(std::uint64_t seed, int index, floor_area floor) {
    std::uint64_t h = mix(seed ^ mix(static_cast<std::uint64_t>(index) + 1));
    // Each call advances h, so reordering the calls below changes every path a seed yields.
    auto next = [&h] {
        h = mix(h);
        return unit_from(h);
    };
    card_path p{};
    p.amplitude_x = amplitude_share * floor.width;
    p.amplitude_y = amplitude_share * floor.height;
    // Peak speeds between a stroll and a brisk walk, whatever the floor size.
    const double speed_x = 0.4 + 1.1 * next();
    const double speed_y = 0.4 + 1.1 * next();
    // The peak speed of A*sin(w*t) is A*w: a 40 m width gives amplitude 18, and 0.9 m/s then gives
    // 0.05 rad/s. A zero amplitude would divide by zero.
    p.omega_x = p.amplitude_x > 0 ? speed_x / p.amplitude_x : 0.0;
    p.omega_y = p.amplitude_y > 0 ? speed_y / p.amplitude_y : 0.0;
    p.phase_x = 2 * std::numbers::pi * next();
    p.phase_y = 2 * std::numbers::pi * next();
    return p;
}

}  // namespace

floor_point card_position(std::uint64_t seed, int index, double seconds, floor_area floor) {
    const card_path p = path_of(seed, index, floor);
    return {floor.width / 2 + p.amplitude_x * std::sin(p.omega_x * seconds + p.phase_x),
            floor.height / 2 + p.amplitude_y * std::sin(p.omega_y * seconds + p.phase_y)};
}

card_traits card_traits_of(std::uint64_t seed, int index) {
    const std::uint64_t h = mix(mix(seed) ^ (static_cast<std::uint64_t>(index) << 32));
    return {static_cast<int>(1 + h % 2), static_cast<int>(20 + (h >> 8) % 81)};
}

}  // namespace uwb_sim
