#include "secretnames.h"

namespace {

// True when text[at...] holds the ASCII letters of rest (lower case),
// ignoring the case of ASCII letters.
bool continuesWith(const QChar *text, int size, int at, const char *rest)
{
    for (; *rest; ++rest, ++at) {
        if (at >= size)
            return false;
        const ushort u = text[at].unicode();
        if ((u >= 'A' && u <= 'Z' ? ushort(u + ('a' - 'A')) : u) != ushort(*rest))
            return false;
    }
    return true;
}

} // namespace

bool SecretNames::isSecretName(const QChar *text, int size)
{
    // One pass over the name, looking at each letter that can begin one of
    // the words (five letters or more), and at the letter after it before
    // the rest. OR 0x20 lowers an ASCII letter; no other character becomes
    // one of these.
    for (int i = 0; i + 4 < size; ++i) {
        const ushort second = text[i + 1].unicode() | 0x20;
        switch (text[i].unicode() | 0x20) {
        case 'p':
            if (second == 'a' && continuesWith(text, size, i + 1, "assw"))
                return true;
            break;
        case 't':
            if (second == 'o' && continuesWith(text, size, i + 1, "oken"))
                return true;
            break;
        case 's':
            if (second == 'e' && continuesWith(text, size, i + 1, "ecret"))
                return true;
            break;
        case 'a':
            if (second == 'p' && continuesWith(text, size, i + 1, "pi")
                && (continuesWith(text, size, i + 3, "key") || continuesWith(text, size, i + 3, "-key")
                    || continuesWith(text, size, i + 3, "_key")))
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}

bool SecretNames::isSecretName(const QString &name)
{
    return isSecretName(name.constData(), name.size());
}
