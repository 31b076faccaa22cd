#include "agentcorelog.h"

namespace AgentCore {

namespace {

// Index of the '(' that opens the parameter list closed by the last ')' of
// text, or -1.
int parameterListStart(const QByteArray &text)
{
    const int close = text.lastIndexOf(')');
    if (close < 0)
        return -1;
    int depth = 0;
    for (int i = close; i >= 0; --i) {
        const char c = text.at(i);
        if (c == ')')
            ++depth;
        else if (c == '(' && --depth == 0)
            return i;
    }
    return -1;
}

// Start of the name in "<return type> <name>": after the last blank that is
// not inside <...> or (...).
int nameStart(const QByteArray &text)
{
    int depth = 0;
    for (int i = text.size() - 1; i >= 0; --i) {
        const char c = text.at(i);
        if (c == '>' || c == ')')
            ++depth;
        else if (c == '<' || c == '(')
            --depth;
        else if (c == ' ' && depth == 0)
            return i + 1;
    }
    return 0;
}

} // namespace

QByteArray qualifiedFunctionName(const char *prettyFunction)
{
    QByteArray text(prettyFunction);
    const int with = text.indexOf(" [with ");
    if (with >= 0)
        text.truncate(with);
    const int lambda = text.indexOf("::<lambda");
    if (lambda >= 0)
        text.truncate(lambda);
    const int open = parameterListStart(text);
    if (open > 0)
        text.truncate(open);
    return text.mid(nameStart(text));
}

QByteArray logPrefix(const char *prettyFunction, int line)
{
    QByteArray prefix;
    prefix.reserve(96);
    prefix += '[';
    prefix += qualifiedFunctionName(prettyFunction);
    prefix += '-';
    prefix += QByteArray::number(line);
    prefix += ']';
    return prefix;
}

} // namespace AgentCore
