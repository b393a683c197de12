// Replays a fuzz corpus through LLVMFuzzerTestOneInput: every file named on the
// command line, and every regular file inside a named directory. Used where the
// binary is not linked against libFuzzer, so the corpus runs in every build.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool ReplayFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> data;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
        data.insert(data.end(), chunk, chunk + n);
    }
    fclose(f);
    // a copy of exactly the file's size, so that a read past the end is caught
    std::vector<uint8_t> exact(data);
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
    return true;
}

static int ReplayPath(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "no such corpus: %s\n", path.c_str());
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ReplayFile(path) ? 1 : -1;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        int r = ReplayPath(path + "/" + entry->d_name);
        if (r < 0) {
            closedir(dir);
            return -1;
        }
        count += r;
    }
    closedir(dir);
    return count;
}

int main(int argc, char** argv) {
    int total = 0;
    for (int i = 1; i < argc; ++i) {
        int r = ReplayPath(argv[i]);
        if (r < 0) {
            return 1;
        }
        total += r;
    }
    // an empty input always runs too
    LLVMFuzzerTestOneInput(nullptr, 0);
    printf("replayed %d inputs\n", total);
    return total > 0 ? 0 : 1;
}
