// Decoding the property-list body of a screen-mirroring SETUP.
#include "core/protocol/plist.hpp"

#include <benchmark/benchmark.h>

using namespace kestrovane::protocol;

namespace {

// Keys and value kinds as a sender's first SETUP carries them.
std::vector<std::uint8_t> setup_body() {
    // Only ekey is filled with a varying pattern; each byte is i * 13 cut to 8 bits, so i = 20
    // gives 260, stored as 4.
    PlistData ekey(72), eiv(16), shk(32);
    for (std::size_t i = 0; i < ekey.size(); ++i) ekey[i] = static_cast<std::uint8_t>(i * 13);
    const PlistDictionary setup{
        {"deviceID", "AA:BB:CC:DD:EE:FF"},
        {"sessionUUID", "3F2A1C4E-2B7D-4E1A-9C3F-0A1B2C3D4E5F"},
        {"timingPort", 53287},
        {"timingProtocol", "NTP"},
        {"isScreenMirroringSession", true},
        {"ekey", ekey},
        {"eiv", eiv},
        {"et", 32},
        {"macAddress", "AA:BB:CC:DD:EE:FE"},
        {"model", "iPad8,1"},
        {"name", "Living Room iPad"},
        {"osBuildVersion", "17E262"},
        {"osName", "iPadOS"},
        {"osVersion", "17.4"},
        {"sourceVersion", "380.20.1"},
        {"streams",
         PlistArray{
             PlistDictionary{{"type", 110},
                             {"streamConnectionID", std::int64_t{-4962449151154427000}},
                             {"timestampInfo", PlistArray{PlistDictionary{{"name", "SubSu"}},
                                                          PlistDictionary{{"name", "BePxT"}},
                                                          PlistDictionary{{"name", "AfPxT"}}}}},
             PlistDictionary{{"type", 96},
                             {"ct", 8},
                             {"spf", 480},
                             {"audioFormat", 16777216},
                             {"controlPort", 60001},
                             {"latencyMin", 11025},
                             {"latencyMax", 88200},
                             {"shk", shk}},
         }},
    };
    // The body is produced by the project's own encoder, so the benchmark decodes exactly the
    // bytes that encode_binary_plist writes for this dictionary.
    return *encode_binary_plist(setup);
}

void BM_DecodeSetupBody(benchmark::State& state) {
    // Encoding happens once, before the timed loop, so only decoding is measured.
    const std::vector<std::uint8_t> body = setup_body();
    for (auto _ : state) {
        // Each iteration decodes the whole body from scratch, and DoNotOptimize keeps the result
        // from being discarded.
        auto dictionary = decode_plist_dictionary(body);
        benchmark::DoNotOptimize(dictionary);
    }
    // Throughput is reported as iterations times body size, in bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    // The body size does not change between iterations; this counter just records it beside the
    // throughput.
    state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeSetupBody);

}  // namespace

BENCHMARK_MAIN();
