// The entry every fuzz target defines: libFuzzer calls it in the fuzzing build, replay_main.cpp
// in the test build, once per input.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
