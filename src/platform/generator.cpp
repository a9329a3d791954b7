#include "platform/generator.hpp"

#include <cstdint>

namespace platform {
namespace {
std::uint32_t state = 1;
}

void srand(unsigned seed)
{
    state = seed & 0xFFFFu;
}

int rand()
{
    state = state * 22695477u + 1u;
    return static_cast<int>((state >> 16) & 0x7FFFu);
}

}  // namespace platform
