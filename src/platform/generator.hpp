#pragma once
// The pseudo-random generator: a 32-bit linear congruential state seeded with
// 16 bits, giving 15-bit values. The sequence for a seed is fixed.

namespace platform {

void srand(unsigned seed);
int rand();

}  // namespace platform
