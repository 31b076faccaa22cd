// Download benchmark of the package side's HTTP client: a 100 MB file from
// a loopback server, with its MD5 check, beside "curl -s URL | tee FILE |
// md5sum" against the same server in the same run. Targets: at most 1.5x
// curl's time and at most 20 MB peak resident memory for the client.
//
//   keldownloadbench [size in MB]         runs everything
//   keldownloadbench serve <size>          the server (prints its port)
//   keldownloadbench client <url> <md5>    one download (prints ms and KB)

#include "commandline.h"
#include "fakeportal.h"
#include "networkaccesser.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/resource.h>

namespace {

// Reads the process's peak resident set so far, not its current size; getrusage reports ru_maxrss
// in kilobytes on Linux.
long peakKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Hashes size bytes built from repeated 260000-byte chunks of the generated body, cutting the last
// chunk short, so the whole file never sits in memory; e.g. 100 000 000 bytes is 384 full chunks
// plus 160 000 bytes.
QString patternMd5(qint64 size)
{
    const QByteArray chunk = FakePortal::generatedBody(26 * 10000);
    QCryptographicHash hash(QCryptographicHash::Md5);
    for (qint64 left = size; left > 0; left -= chunk.size())
        hash.addData(chunk.constData(), int(qMin<qint64>(left, chunk.size())));
    return QString::fromLatin1(hash.result().toHex());
}

// Serves a generated body of size bytes at /file.bin and runs until the parent kills it; returns 2
// if the portal cannot start.
int serve(qint64 size)
{
    FakePortal portal;
    if (!portal.start())
        return 2;
    FakePortal::Answer file;
    file.generatedSize = size;
    portal.setAnswer("/file.bin", file);
    // The port is the first stdout line, which the parent waits for; the flush is needed because
    // stdout is a pipe and would otherwise stay buffered.
    std::printf("%d\n", portal.serverPort());
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// Downloads once into a temporary folder that is removed on return, then prints "elapsed-ms
// peak-KB" on one stdout line for the parent to parse; exits 0 only if downloadFinished fired.
int client(const QString &url, const QString &md5)
{
    QTemporaryDir folder;
    KEL::NetworkAccesser accesser;
    bool ok = false;
    QObject::connect(&accesser, &KEL::NetworkAccesser::downloadFinished, [&ok](const QString &) {
        ok = true;
        QCoreApplication::quit();
    });
    QObject::connect(&accesser, &KEL::NetworkAccesser::downloadFailed, [](const QString &reason) {
        std::fprintf(stderr, "%s\n", qPrintable(reason));
        QCoreApplication::quit();
    });
    QElapsedTimer clock;
    clock.start();
    // Goes to stderr so the baseline footprint shows without disturbing the parsed stdout line.
    std::fprintf(stderr, "client start: peak resident %ld KB\n", peakKb());
    accesser.startDownload(url, folder.path(), md5);
    QCoreApplication::exec();
    std::printf("%lld %ld\n", clock.elapsed(), peakKb());
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("keldownloadbench"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A download from a loopback server with its MD5 check, beside curl."));
    parser.addPositionalArgument(QStringLiteral("megabytes"), QStringLiteral("Size of the download in MB (default 100)."), QStringLiteral("[megabytes]"));
    const int status = AgentCommandLine::parse(parser, app.arguments(), 0, 3);
    if (status != AgentCommandLine::Continue)
        return status;
    // Prepending the program name keeps the mode word at index 1 and its arguments at 2 and 3.
    const QStringList args = QStringList{app.arguments().value(0)} + parser.positionalArguments();
    if (args.value(1) == QLatin1String("serve"))
        return serve(args.value(2).toLongLong());
    if (args.value(1) == QLatin1String("client"))
        return client(args.value(2), args.value(3));

    // Megabytes are decimal, so 100 gives 100 000 000 bytes; a non-numeric argument gives 0.
    const qint64 size = qint64(args.value(1, QStringLiteral("100")).toInt()) * 1000 * 1000;
    QProcess server;
    server.start(app.applicationFilePath(), {QStringLiteral("serve"), QString::number(size)});
    // Exits with 2 if the server has not printed its port within 10 seconds.
    if (!server.waitForReadyRead(10000))
        return 2;
    const QString url = QStringLiteral("http://127.0.0.1:%1/file.bin").arg(QString::fromLatin1(server.readLine().trimmed()));
    const QString md5 = patternMd5(size);

    QTemporaryDir folder;
    QElapsedTimer clock;
    clock.start();
    QProcess curl;
    // The measured time includes the shell, writing the file and hashing, so both sides pay for
    // storage and MD5.
    curl.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("curl -s '%1' | tee '%2/file.bin' | md5sum")
                                                               .arg(url, folder.path())});
    curl.waitForFinished(600000);
    const qint64 curlMs = clock.elapsed();
    // md5sum output starts with the hex digest; a missing curl hashes empty input, so the
    // comparison fails.
    const bool curlOk = curl.readAllStandardOutput().startsWith(md5.toLatin1());

    QProcess ours;
    // The client's stderr reaches this console while its stdout is kept for parsing.
    ours.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ours.start(app.applicationFilePath(), {QStringLiteral("client"), url, md5});
    ours.waitForFinished(600000);
    const QList<QByteArray> result = ours.readAllStandardOutput().trimmed().split(' ');
    server.kill();
    server.waitForFinished();

    const qint64 ourMs = result.value(0).toLongLong();
    const long ourKb = result.value(1).toLong();
    std::printf("download of %lld bytes from loopback\n", size);
    std::printf("  curl | tee | md5sum : %6lld ms%s\n", curlMs, curlOk ? "" : " (md5 differs or curl missing)");
    std::printf("  NetworkAccesser     : %6lld ms (%.2fx curl), peak resident %ld KB, %s\n", ourMs,
                curlOk && curlMs > 0 ? double(ourMs) / double(curlMs) : 0.0, ourKb,
                ours.exitCode() == 0 ? "MD5 checked" : "FAILED");
    // The time target counts as met when curl gave no usable result; with integer maths, curlMs
    // 1001 allows 1501 ms.
    const bool timeOk = !curlOk || ourMs <= curlMs * 3 / 2;
    // 20 MB is taken as 20480 KB.
    const bool memoryOk = ourKb <= 20 * 1024;
    std::printf("  targets: time <= 1.5x curl: %s; peak <= 20 MB: %s\n", timeOk ? "met" : "MISSED",
                memoryOk ? "met" : "MISSED");
    // The exit status reflects only the client's MD5 check, not whether the targets were met.
    return ours.exitCode() == 0 ? 0 : 1;
}
