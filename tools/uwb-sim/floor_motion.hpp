// Where each simulated tag card is on the floor at a given time.
#pragma once

#include <cstdint>

namespace uwb_sim {

struct floor_area {
    double width;
    double height;
};

struct card_traits {
    int card_type;  // 1 person, 2 vehicle
    int battery;    // percent
};

struct floor_point {
    double x;
    double y;
};

// Lissajous path of card `index`; its speeds and phases come from `seed` alone,
// so the same seed and time give the same point in every run.
floor_point card_position(std::uint64_t seed, int index, double seconds, floor_area floor);

card_traits card_traits_of(std::uint64_t seed, int index);

}  // namespace uwb_sim
