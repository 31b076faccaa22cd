// The tray program's resource bundle beside the dialog plug-in's: both are
// registered under ":/" in the running tray, and the one registered first
// answers for a path that both hold. Every such path must hold the same
// bytes in both, or a dialog shows the tray's picture in the tray and the
// plug-in's anywhere else.
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QtTest>

// The registration functions of the two compiled bundles linked in.
int qInitResources_gui();
int qCleanupResources_gui();
int qInitResources_orsktray();
int qCleanupResources_orsktray();

namespace {

using Tree = QMap<QString, QByteArray>;

// Every file visible under ":/" now, with its bytes.
Tree snapshot()
{
    Tree tree;
    QDirIterator it(QStringLiteral(":/"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            tree.insert(path, file.readAll());
    }
    return tree;
}

Tree without(Tree tree, const Tree& base)
{
    for (auto it = base.cbegin(); it != base.cend(); ++it)
        tree.remove(it.key());
    return tree;
}

} // namespace

class TrayResourcesTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void sharedPathsHoldTheSameBytes();
    void trayIconsAreSmallTransparentPictures();
    void cleanupTestCase();

private:
    Tree m_tray;
    Tree m_gui;
};

// Each bundle read alone, without what Qt itself registers.
void TrayResourcesTest::initTestCase()
{
    qCleanupResources_gui();
    qCleanupResources_orsktray();
    const Tree base = snapshot();
    qInitResources_orsktray();
    m_tray = without(snapshot(), base);
    qCleanupResources_orsktray();
    qInitResources_gui();
    m_gui = without(snapshot(), base);
    qCleanupResources_gui();
    QVERIFY(m_tray.contains(":/images/uninstall.png"));
    QVERIFY(m_gui.contains(":/styles/appStyleSheet.qss"));
}

void TrayResourcesTest::sharedPathsHoldTheSameBytes()
{
    QStringList shared;
    QStringList differing;
    for (auto it = m_tray.cbegin(); it != m_tray.cend(); ++it) {
        if (!m_gui.contains(it.key()))
            continue;
        shared << it.key();
        if (m_gui.value(it.key()) != it.value())
            differing << it.key();
    }
    QVERIFY2(differing.isEmpty(), qPrintable("differ: " + differing.join(QStringLiteral(", "))));
    // The paths both bundles are known to carry: the frame, the logos and
    // the tray icons.
    for (const char* path : {":/images/windowFrame.png", ":/images/orsk_logo_47x48.png",
                             ":/images/orsk_logo_97x98.png", ":/images/icons_16x16/normal_16.png",
                             ":/images/icons_16x16/offline_16.png", ":/images/icons_16x16/update1_16.png",
                             ":/images/icons_16x16/update2_16.png", ":/images/icons_16x16/update3_16.png",
                             ":/images/icons_16x16/install1_16.png", ":/images/icons_16x16/install2_16.png"})
        QVERIFY2(shared.contains(QLatin1String(path)), path);
}

// What the tray shows in the notification area: 16 by 16 with
// transparency, whichever bundle it comes from.
void TrayResourcesTest::trayIconsAreSmallTransparentPictures()
{
    int icons = 0;
    for (auto it = m_tray.cbegin(); it != m_tray.cend(); ++it) {
        if (!it.key().startsWith(QLatin1String(":/images/icons_16x16/")))
            continue;
        ++icons;
        const QImage image = QImage::fromData(it.value(), "PNG");
        QCOMPARE(image.size(), QSize(16, 16));
        QVERIFY2(image.hasAlphaChannel(), qPrintable(it.key()));
    }
    QCOMPARE(icons, 7);
}

void TrayResourcesTest::cleanupTestCase()
{
    qInitResources_orsktray();
    qInitResources_gui();
}

QTEST_MAIN(TrayResourcesTest)
#include "trayresourcestest.moc"
