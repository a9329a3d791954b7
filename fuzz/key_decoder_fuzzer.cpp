// libFuzzer entry point: every input is a plan of feeds (see the invariants
// header) and any broken invariant aborts with what went wrong.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "key_decoder_invariants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (const auto failure = key_decoder_invariants::check({data, size})) {
        std::fprintf(stderr, "key decoder invariant broken: %s\n", failure->c_str());
        std::abort();
    }
    return 0;
}
