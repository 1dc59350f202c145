// Throughput of the transfer encodings over 64 MB of random bytes, in the line
// layout the message encoder writes: Base64 lines of 76 characters ending in
// CR LF, and quoted-printable lines. Every figure counts the raw (unencoded)
// bytes, so encode and decode rates compare directly.
//
// ZP_CODEC_DATA names a file with the bytes to use (bench/suites/10-codecs.sh
// passes the file it also gives to coreutils and python3); without it, 64 MB
// of pseudo-random bytes are made here.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mail/mscoding.h"
#include "util/stream.h"

namespace {

const std::string& Raw() {
    static const std::string data = [] {
        if (const char* path = std::getenv("ZP_CODEC_DATA")) {
            std::ifstream in(path, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            if (!bytes.empty()) return bytes;
        }
        std::string bytes(64u << 20, '\0');
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&bytes[i], &x, 8);
        }
        return bytes;
    }();
    return data;
}

const std::string& Base64Text() {
    static const std::string text = [] {
        std::string out;
        zp::EncodeBase64Lines(out, Raw());
        return out;
    }();
    return text;
}

const std::vector<std::string>& QPLines() {
    static const std::vector<std::string> lines = [] {
        zp::TMemoryStream stream(Raw());
        std::vector<std::string> out;
        zp::TQuotedPrintable(stream, out).Encode();
        return out;
    }();
    return lines;
}

void SetRaw(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Raw().size()));
}

void Base64Encode(benchmark::State& state) {
    const std::string& raw = Raw();
    std::string out;
    zp::EncodeBase64Lines(out, raw);  // warm-up: fault the output pages in once
    for (auto _ : state) {
        out.clear();
        zp::EncodeBase64Lines(out, raw);
        benchmark::DoNotOptimize(out.data());
    }
    SetRaw(state);
}

void Base64Decode(benchmark::State& state) {
    const std::string& text = Base64Text();
    std::string out(Raw().size() + 64, '\0');  // warm output pages
    for (auto _ : state) {
        out.clear();
        const char* p = text.data();
        const char* end = p + text.size();
        while (p < end) {
            const char* nl =
                static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (!nl) nl = end;
            std::size_t len = static_cast<std::size_t>(nl - p);
            if (len && p[len - 1] == '\r') --len;
            if (len) zp::DecodeBase64To(out, std::string_view(p, len));
            p = nl + 1;
        }
        benchmark::DoNotOptimize(out.data());
    }
    if (out != Raw()) state.SkipWithError("Base64 round trip differs");
    SetRaw(state);
}

void QPEncode(benchmark::State& state) {
    zp::TMemoryStream stream(Raw());
    std::vector<std::string> lines;
    zp::TQuotedPrintable(stream, lines).Encode();  // warm-up: the heap keeps the lines' memory
    for (auto _ : state) {
        state.PauseTiming();
        lines.clear();
        state.ResumeTiming();
        zp::TQuotedPrintable(stream, lines).Encode();
        benchmark::DoNotOptimize(lines.data());
    }
    SetRaw(state);
}

void QPEncodeTo(benchmark::State& state) {
    zp::TMemoryStream stream(Raw());
    std::string out;
    zp::TQuotedPrintable::EncodeTo(stream, out);  // warm-up: the buffer keeps its capacity
    for (auto _ : state) {
        out.clear();
        zp::TQuotedPrintable::EncodeTo(stream, out);
        benchmark::DoNotOptimize(out.data());
    }
    SetRaw(state);
}

void QPDecode(benchmark::State& state) {
    std::vector<std::string> lines = QPLines();
    zp::TMemoryStream stream;
    zp::TQuotedPrintable(stream, lines).Decode();  // warm-up: the output keeps its capacity
    for (auto _ : state) {
        state.PauseTiming();
        stream.Clear();
        state.ResumeTiming();
        zp::TQuotedPrintable(stream, lines).Decode();
        benchmark::DoNotOptimize(stream.Data().data());
    }
    SetRaw(state);
    if (stream.Data().size() < Raw().size())
        state.SkipWithError("quoted-printable output too short");
}

// The same with the portable line decoder, whatever this CPU offers.
void QPDecodePortable(benchmark::State& state) {
    zp::SelectQPDecodePath(zp::QPDecodePath::Portable);
    QPDecode(state);
    zp::SelectQPDecodePath(zp::QPDecodePath::Best);
}

}  // namespace

BENCHMARK(Base64Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(QPEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(QPEncodeTo)->Unit(benchmark::kMillisecond);
BENCHMARK(QPDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(QPDecodePortable)->Unit(benchmark::kMillisecond);

// The program keeps its heap between messages; without this, glibc hands the
// freed lines back to the kernel after every iteration and each run measures
// the page faults of a cold heap as much as the codec.
int main(int argc, char** argv) {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
