// fenn: the patch bridge. The agent service starts it with the plug-in base
// path, the device token and the portal subdomain host.

#include "fennadapter.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fputs("Invalid parameter number\n", stderr);
        return 0;
    }
    int code = 0;
    {
        FENN::FennAdapter adapter(QString::fromUtf8(argv[1]), QString::fromUtf8(argv[2]),
                                  QString::fromUtf8(argv[3]));
        adapter.start();
        code = app.exec();
    }
    return code;
}
