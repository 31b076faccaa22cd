// The gateway check's own ICMP echo: answers from loopback, refusals of what
// is not an address, and the bounded wait for a target that never answers
// (this test program again, in a network namespace of its own).

#include "icmpecho.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using Platform::IcmpEcho::ping;

namespace {

const char kChildVariable[] = "ICMPECHOTEST_ISOLATED";

bool writeFile(const char *path, const QByteArray &text)
{
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// The child: a network namespace of its own, where loopback is down ("no
// route"), or up but set to ignore every echo ("no answer"). Prints
// "<answered> <elapsed ms> <error>" and exits 0, or exits 3 when it cannot
// build the namespace.
int isolatedChild(const QByteArray &mode)
{
    if (::unshare(CLONE_NEWNET) != 0)
        return 3;
    if (mode == "no-answer") {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0)
            return 3;
        request.ifr_flags |= IFF_UP;
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
            return 3;
        ::close(fd);
        if (!writeFile("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"))
            return 3;
    }
    QElapsedTimer clock;
    clock.start();
    QString error;
    const bool answered = ping(QStringLiteral("127.0.0.1"), 400, &error);
    const qint64 elapsed = clock.elapsed();
    std::printf("%d %lld %s\n", answered ? 1 : 0, static_cast<long long>(elapsed), qPrintable(error));
    return 0;
}

} // namespace

class IcmpEchoTest : public QObject
{
    Q_OBJECT

private slots:
    void loopbackAnswers_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("interfaceFile");  // skip when this file lacks "lo"
        QTest::newRow("IPv4") << "127.0.0.1" << "";
        QTest::newRow("IPv4, blanks around") << " 127.0.0.1 " << "";
        QTest::newRow("IPv6") << "::1" << "/proc/net/if_inet6";
    }

    void loopbackAnswers()
    {
        QFETCH(QString, address);
        QFETCH(QString, interfaceFile);
        if (!interfaceFile.isEmpty()) {
            QFile file(interfaceFile);
            if (!file.open(QIODevice::ReadOnly) || !file.readAll().contains(" lo\n"))
                QSKIP("no IPv6 on loopback here");
        }
        QString error;
        const bool answered = ping(address, 2000, &error);
        if (!answered && error.startsWith(QLatin1String("no ICMP socket")) && ::geteuid() != 0)
            QSKIP("neither an ICMP datagram socket nor a raw socket for this user");
        QVERIFY2(answered, qPrintable(error));
        QVERIFY(error.isEmpty());
    }

    // What is not a numeric address is refused at once: no name look-up.
    void notAnAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("empty") << "";
        QTest::newRow("host name") << "gateway.invalid";
        QTest::newRow("four groups out of range") << "127.0.0.256";
        QTest::newRow("option-like") << "-c 1";
    }

    void notAnAddress()
    {
        QFETCH(QString, address);
        QString error;
        QVERIFY(!ping(address, 2000, &error));
        QVERIFY(error.contains(QLatin1String("not a numeric address")));
    }

    void isolated_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<bool>("waitsFullTime");
        QTest::addColumn<bool>("hasError");
        QTest::newRow("no route") << QByteArray("no-route") << false << true;
        QTest::newRow("no answer") << QByteArray("no-answer") << true << false;
    }

    void isolated()
    {
        QFETCH(QByteArray, mode);
        QFETCH(bool, waitsFullTime);
        QFETCH(bool, hasError);
        if (::geteuid() != 0)
            QSKIP("a network namespace of its own needs root");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(kChildVariable), QString::fromLatin1(mode));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForFinished(30000));
        if (child.exitCode() == 3)
            QSKIP("this machine does not allow a network namespace of its own");
        QCOMPARE(child.exitCode(), 0);
        const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
        QVERIFY(fields.size() >= 2);
        QCOMPARE(fields.at(0), QByteArray("0"));  // never an answer
        const qint64 elapsed = fields.at(1).toLongLong();
        if (waitsFullTime)
            QVERIFY2(elapsed >= 400, fields.at(1));  // waited for the answer, then gave up
        QCOMPARE(fields.size() > 2, hasError);
    }
};

int main(int argc, char *argv[])
{
    const QByteArray mode = qgetenv(kChildVariable);
    if (!mode.isEmpty())
        return isolatedChild(mode);
    QCoreApplication app(argc, argv);
    IcmpEchoTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "icmpechotest.moc"
