// Sequential throughput of a 16 MiB file through the file API (each call a message to the
// storage service and back, one per 64 KiB of it), in chunks from 512 bytes to 1 MiB, against
// plain host file I/O with the same chunks on the same disk in the same run: each benchmark
// times both and reports their ratio. Only the transfer (open to close) is timed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <storage/storage.h>
#include <unistd.h>
#include <vemi/core/record.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "firmware_run.h"
#include "storage_service_run.h"

namespace {

constexpr size_t kFileSize = 16 * 1024 * 1024;

namespace fs = std::filesystem;

fs::path bench_dir() {
    static fs::path dir =
        fs::temp_directory_path() / ("plim-bench-storage-" + std::to_string(getpid()));
    return dir;
}

// A new card in a folder of its own, the storage service running, and body on a firmware
// thread.
void with_storage(const std::function<void(Storage*)>& body) {
    storage_card_setup(bench_dir());
    run_firmware(
        [&] {
            body(storage_service_start());
            vemi_record_close(RECORD_STORAGE);
        },
        {.thread_name = "bench", .capture_log = false});
    fs::remove_all(bench_dir());
}

template <typename F>
double seconds(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void transfer_file_api(Storage* storage, bool write, std::vector<uint8_t>& buffer) {
    File* file = storage_file_alloc(storage);
    bool ok = write ? storage_file_open(file, "/ext/bench", FSAM_WRITE, FSOM_CREATE_ALWAYS)
                    : storage_file_open(file, "/ext/bench", FSAM_READ, FSOM_OPEN_EXISTING);
    for (size_t done = 0; ok && done < kFileSize; done += buffer.size()) {
        size_t n = write ? storage_file_write(file, buffer.data(), buffer.size())
                         : storage_file_read(file, buffer.data(), buffer.size());
        ok = n == buffer.size();
    }
    storage_file_free(file);
    if (!ok) std::abort();
}

void transfer_host(const std::string& path, bool write, std::vector<uint8_t>& buffer) {
    int fd = write ? open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                   : open(path.c_str(), O_RDONLY);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < kFileSize; done += buffer.size()) {
        ssize_t n = write ? ::write(fd, buffer.data(), buffer.size())
                          : ::read(fd, buffer.data(), buffer.size());
        ok = n == ssize_t(buffer.size());
    }
    if (fd >= 0) close(fd);
    if (!ok) std::abort();
}

// Both ways in turn, each iteration; the file API's time is the benchmark's own.
void BM_FileApiAgainstHost(benchmark::State& state, bool write) {
    std::vector<uint8_t> buffer(size_t(state.range(0)), 0x5A);
    double api_total = 0, host_total = 0;
    std::string host_path = (bench_dir() / "host").string();
    with_storage([&](Storage* storage) {
        transfer_file_api(storage, true, buffer);  // the files to read
        transfer_host(host_path, true, buffer);
        for (auto _ : state) {
            double api = seconds([&] { transfer_file_api(storage, write, buffer); });
            host_total += seconds([&] { transfer_host(host_path, write, buffer); });
            api_total += api;
            state.SetIterationTime(api);
        }
    });
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
    double mib = double(kFileSize) * double(state.iterations()) / (1024.0 * 1024.0);
    state.counters["api_MiB_per_s"] = mib / api_total;
    state.counters["host_MiB_per_s"] = mib / host_total;
    state.counters["ratio"] = host_total / api_total;
}

}  // namespace

BENCHMARK_CAPTURE(BM_FileApiAgainstHost, write, true)
    ->Arg(512)
    ->Arg(4096)
    ->Arg(64 * 1024)
    ->Arg(1024 * 1024)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FileApiAgainstHost, read, false)
    ->Arg(512)
    ->Arg(4096)
    ->Arg(64 * 1024)
    ->Arg(1024 * 1024)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
