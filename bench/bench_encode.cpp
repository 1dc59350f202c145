// The message encoder on a message with one large attachment (50 MB of random bytes by
// default, ZP_ENCODE_MB to change), written into a temporary file as the SMTP client does.
// Figures count the attachment's raw bytes.
//
// With ZP_ENCODE_PEAK=1 the program instead encodes the message once and prints
//   peak_extra_kb N
// the growth of the process's peak resident size during the encoding, beyond what it held
// before (the attachment included): the memory the encoder itself needs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mail/msmsg.h"
#include "net/agsocket.h"

namespace {

std::size_t AttachmentBytes() {
    const char* mb = std::getenv("ZP_ENCODE_MB");
    return (mb ? std::strtoul(mb, nullptr, 10) : 50ul) << 20;
}

std::unique_ptr<zp::TmsMessage> BigMessage() {
    auto m = std::make_unique<zp::TmsMessage>();
    m->Sender().SetName("Bench Sender");
    m->Sender().SetAddress("bench@zelva.test");
    m->Recipients().AddAddress("r1@b001.test", "");
    m->SetSubject("Bench message");
    m->SetBody({"A large attachment follows."});
    auto item = std::make_unique<zp::TmsAttItem>();
    item->SetFileName("attachment-50M.bin");
    item->SetContentType("application/octet-stream");
    item->SetTransferEncoding(zp::aeBase64);
    std::string& bytes = item->Content().Data();
    bytes.resize(AttachmentBytes());
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&bytes[i], &x, 8);
    }
    m->Attachments().Add(std::move(item));
    return m;
}

void BM_EncodeToTempFile(benchmark::State& state) {
    auto message = BigMessage();
    for (auto _ : state) {
        zp::TTempFileStream out;
        message->SaveToStream(out);
        benchmark::DoNotOptimize(out.Size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(AttachmentBytes()));
}
BENCHMARK(BM_EncodeToTempFile)->Unit(benchmark::kMillisecond);

long PeakKb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* peak = std::getenv("ZP_ENCODE_PEAK"); peak && std::strcmp(peak, "1") == 0) {
        auto message = BigMessage();
        const long before = PeakKb();
        {
            zp::TTempFileStream out;
            message->SaveToStream(out);
        }
        std::printf("peak_extra_kb %ld\n", PeakKb() - before);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
