// fuzz_replay: feeds every file of fuzz/corpus/<target>/ to that target's fuzz entry point, so the
// ordinary (and sanitizer) test runs check every seed and every input that once found a fault.
// Each target's LLVMFuzzerTestOneInput is compiled under the name orvakFuzz_<target>; the list of
// targets comes from the build (fuzz_replay_targets.inc).
//   fuzz_replay CORPUS_DIR

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

#define ORVAK_FUZZ_TARGET(name) \
    extern "C" int orvakFuzz_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_replay_targets.inc"
#undef ORVAK_FUZZ_TARGET

namespace {

struct Target {
    std::string_view name;
    int (*run)(const std::uint8_t*, std::size_t);
};

#define ORVAK_FUZZ_TARGET(name) Target{#name, &orvakFuzz_##name},
constexpr Target kTargets[] = {
#include "fuzz_replay_targets.inc"
};
#undef ORVAK_FUZZ_TARGET

// The corpus files of one target in name order; empty when the folder is missing or unreadable.
std::vector<std::filesystem::path> corpusFiles(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool readBytes(const std::filesystem::path& file, std::vector<std::uint8_t>& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_replay CORPUS_DIR\n");
        return 2;
    }
    const std::filesystem::path corpus = argv[1];
    int failures = 0;
    std::size_t total = 0;
    for (const Target& target : kTargets) {
        const auto files = corpusFiles(corpus / target.name);
        if (files.empty()) {
            std::fprintf(stderr, "%.*s: no corpus files in %s\n",
                         static_cast<int>(target.name.size()), target.name.data(),
                         (corpus / target.name).c_str());
            ++failures;
            continue;
        }
        for (const auto& file : files) {
            std::vector<std::uint8_t> bytes;
            if (!readBytes(file, bytes)) {
                std::fprintf(stderr, "cannot read %s\n", file.c_str());
                ++failures;
                continue;
            }
            // Named before it runs, so that a crash shows the input that caused it.
            std::printf("%s\n", file.c_str());
            std::fflush(stdout);
            // libFuzzer hands a target its own copy of exactly the input's bytes.
            std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
            target.run(copy.data(), copy.size());
        }
        total += files.size();
        std::printf("%.*s: %zu inputs replayed\n", static_cast<int>(target.name.size()),
                    target.name.data(), files.size());
    }
    std::printf("%zu inputs replayed through %zu targets, %d problems\n", total,
                std::size(kTargets), failures);
    return failures == 0 ? 0 : 1;
}
