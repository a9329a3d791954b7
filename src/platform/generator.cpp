/*
 * Advances one shared state modulo 2^32 per call and returns its bits 16 to 30.
 */
#include "platform/generator.hpp"

#include <cstdint>

namespace platform {
namespace {
std::uint32_t state = 1;
}

void srand(unsigned seed)
{
    state = seed & 0xFFFFU;
}

int rand()
{
    state = state * 22695477U + 1U;
    return static_cast<int>((state >> 16) & 0x7FFFU);
}

}  // namespace platform
