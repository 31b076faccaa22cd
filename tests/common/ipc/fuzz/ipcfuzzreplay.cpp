// Runs the fuzz harness over the seed corpus and 20000 random inputs from a
// fixed seed, every 1000th of them one long frame (over 64 KiB, read as it
// arrives); a crash or sanitizer report fails the test.

#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char *argv[])
{
    int runs = 0;
    for (int i = 1; i < argc; ++i) {
        QDir dir(QString::fromLocal8Bit(argv[i]));
        for (const QString &name : dir.entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray bytes = file.readAll();
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.constData()),
                                   size_t(bytes.size()));
            ++runs;
        }
    }
    std::mt19937 random(20777);
    std::vector<uint8_t> input;
    for (int i = 0; i < 20000; ++i) {
        const bool longFrame = i % 1000 == 999;
        input.resize(longFrame ? 7 + 65 * 1024 + random() % (64 * 1024) : random() % 300);
        for (uint8_t &byte : input)
            byte = uint8_t(random());
        if (longFrame) {
            // Its own length, or a few bytes more (it stays pending), and a
            // type the reader takes or one it skips.
            const uint32_t length = uint32_t(input.size() - 7 + (i / 4000) % 2 * 3);
            const uint8_t types[] = {10, 110, 111, 255};
            input[2] = uint8_t(length >> 24);
            input[3] = uint8_t(length >> 16);
            input[4] = uint8_t(length >> 8);
            input[5] = uint8_t(length);
            input[6] = types[(i / 1000) % 4];
        } else if (input.size() > 7 && i % 2 == 0) {
            // Every other input starts with a plausible header.
            input[2] = input[3] = 0;
            input[4] = 0;
            input[5] = uint8_t(input.size() - 7 > 255 ? 255 : input.size() - 7);
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
    }
    std::printf("%d inputs ran\n", runs);
    return 0;
}
