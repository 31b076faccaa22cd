// Runs a fuzz harness over the seed folders given and a number of random
// inputs from a fixed seed; a crash or sanitizer report fails the test.
//   <replay> [--random N] [--max-size N] folder...

#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char *argv[])
{
    int randomInputs = 2000;
    size_t maxSize = 300;
    int runs = 0;
    std::vector<QByteArray> seeds;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--random") == 0 && i + 1 < argc) {
            randomInputs = std::atoi(argv[++i]);
            continue;
        }
        if (std::strcmp(argv[i], "--max-size") == 0 && i + 1 < argc) {
            maxSize = size_t(std::atoi(argv[++i]));
            continue;
        }
        QDir dir(QString::fromLocal8Bit(argv[i]));
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                seeds.push_back(file.readAll());
        }
    }
    if (seeds.empty()) {
        std::fprintf(stderr, "no seed inputs found\n");
        return 1;
    }
    for (const QByteArray &seed : seeds) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(seed.constData()), size_t(seed.size()));
        ++runs;
    }
    // Half the random inputs are seeds with a few bytes changed or cut
    // short, the others plain random bytes.
    std::mt19937 random(20777);
    std::vector<uint8_t> input;
    for (int i = 0; i < randomInputs; ++i) {
        if (i % 2 == 0) {
            const QByteArray &seed = seeds[random() % seeds.size()];
            input.assign(seed.constData(), seed.constData() + seed.size());
            const int changes = 1 + int(random() % 4);
            for (int c = 0; c < changes && !input.empty(); ++c)
                input[random() % input.size()] = uint8_t(random());
            if (!input.empty() && random() % 4 == 0)
                input.resize(random() % input.size());
        } else {
            input.resize(random() % (maxSize + 1));
            for (uint8_t &byte : input)
                byte = uint8_t(random());
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
    }
    std::printf("%d inputs ran\n", runs);
    return 0;
}
