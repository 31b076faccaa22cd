#include "logtext.h"

#include <QDebug>
#include <QTest>

// The bytes of log lines: UTF-8 as Qt writes it, and the texts the debug
// stream quotes without escaping, for every kind of character and at every
// place in the blocks the scans take at once.
class LogTextTest : public QObject
{
    Q_OBJECT

private slots:
    void utf8AsQtWritesIt_data();
    void utf8AsQtWritesIt();
};

static QString chars(std::initializer_list<uint> codes)
{
    QString s;
    for (uint c : codes) {
        if (c > 0xffff) {
            s += QChar(QChar::highSurrogate(c));
            s += QChar(QChar::lowSurrogate(c));
        } else {
            s += QChar(ushort(c));
        }
    }
    return s;
}

void LogTextTest::utf8AsQtWritesIt_data()
{
    // A text that fills the blocks, and one character (or pair) put at
    // several places in it.
    QTest::addColumn<QString>("filler");
    QTest::addColumn<QString>("special");
    const QString cyrillic = QString::fromUtf8("\xd0\xaf\xd0\xb4\xd1\x80\xd0\xbe \xd0\x9e\xd0\xa1 2");
    QTest::newRow("ASCII") << "Security update 7 " << "x";
    QTest::newRow("Cyrillic and blanks") << cyrillic << cyrillic.left(1);
    QTest::newRow("Latin-1") << QString::fromUtf8("caf\xc3\xa9 na\xc3\xafve ") << chars({0xff});
    QTest::newRow("three bytes") << QString::fromUtf8("\xe6\x9b\xb4\xe6\x96\xb0 ") << chars({0x2014});
    QTest::newRow("three bytes in Cyrillic") << cyrillic << chars({0x2116});
    QTest::newRow("pair") << cyrillic << chars({0x1f600});
    QTest::newRow("unprintable pair") << "abc " << chars({0x1d173});
    QTest::newRow("high surrogate alone") << cyrillic << chars({0xd800});
    QTest::newRow("low surrogate alone") << "abc " << chars({0xdc00});
    QTest::newRow("pair reversed") << cyrillic << chars({0xde00, 0xd83d});
    QTest::newRow("quote") << cyrillic << "\"";
    QTest::newRow("backslash") << "abc " << "\\";
    QTest::newRow("tab") << cyrillic << "\t";
    QTest::newRow("line end") << cyrillic << "\n";
    QTest::newRow("escape") << "abc " << "\x1b";
    QTest::newRow("DEL") << cyrillic << "\x7f";
    QTest::newRow("C1") << cyrillic << chars({0x9b});
    QTest::newRow("no-break space") << cyrillic << chars({0xa0});
    QTest::newRow("soft hyphen") << cyrillic << chars({0xad});
    QTest::newRow("zero width space") << cyrillic << chars({0x200b});
    QTest::newRow("line separator") << "abc " << chars({0x2028});
    QTest::newRow("private use") << cyrillic << chars({0xe000});
    QTest::newRow("unassigned") << cyrillic << chars({0x0378});
    QTest::newRow("not a character") << "abc " << chars({0xffff});
    QTest::newRow("byte order mark") << cyrillic << chars({0xfeff});
    QTest::newRow("combining mark") << cyrillic << chars({0x0483});
}

// appendUtf8 writes what QString::toUtf8 writes; appendEscapedUtf8 the same
// for text without control characters; isDebugPlain says whether the
// debug stream writes the text as it is between its quotes, and is true for
// printable text beyond ASCII too.
void LogTextTest::utf8AsQtWritesIt()
{
    QFETCH(QString, filler);
    QFETCH(QString, special);
    for (const int length : {0, 1, 7, 8, 9, 15, 16, 17, 31, 40, 100}) {
        QString base;
        while (base.size() < length)
            base += filler;
        base.truncate(length);
        for (const int at : {-1, 0, 1, 7, 8, 15, 16, length - 1, length}) {
            if (at > length)
                continue;
            QString text = base;
            if (at >= 0)
                text.insert(at, special);
            const QString where = QStringLiteral("length %1, at %2").arg(length).arg(at);

            QByteArray bytes("prefix");
            LogText::appendUtf8(text, &bytes);
            QVERIFY2(bytes == "prefix" + text.toUtf8(), qPrintable(where));

            bool control = false;
            for (const QChar c : qAsConst(text)) {
                const ushort u = c.unicode();
                control = control || (u < 0x20 && u != '\t') || (u >= 0x7f && u <= 0x9f);
            }
            QByteArray escaped("prefix");
            LogText::appendEscapedUtf8(text, &escaped);
            QVERIFY2((escaped == "prefix" + text.toUtf8()) == !control, qPrintable(where));

            QString quoted;
            QDebug(&quoted).nospace() << text;
            bool surrogate = false;
            for (const QChar c : qAsConst(text))
                surrogate = surrogate || c.isSurrogate();
            const bool asItIs = quoted == QLatin1Char('"') + text + QLatin1Char('"');
            QVERIFY2(LogText::isDebugPlain(text) == (asItIs && !surrogate), qPrintable(where));
        }
    }
}

QTEST_GUILESS_MAIN(LogTextTest)
#include "logtexttest.moc"
