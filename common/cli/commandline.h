#pragma once

// The command line of a tool program: one behaviour for all of them.
//   --help      the usage on standard output, exit status 0
//   --version   "<program> <version>" on standard output, exit status 0
//   an unknown option, a missing option value, too few or too many
//   arguments: the reason and the usage on standard error, exit status 2
// The program does nothing else (and writes nothing) before parse() said
// to go on.

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

namespace AgentCommandLine {

constexpr int Continue = -1;
constexpr int UsageError = 2;

// Adds --help and --version to the parser, parses the arguments (argv as a
// list, program first) and checks the number of positional arguments
// (maxPositional < 0: no upper bound). Returns Continue when the program
// goes on, else the exit status, after printing as above. Needs a
// QCoreApplication (for the program name in the usage).
int parse(QCommandLineParser &parser, const QStringList &arguments, int minPositional = 0,
          int maxPositional = -1);

// The reason and the usage on standard error; returns UsageError. For a
// value the program checks itself ("--runs needs a positive number").
int refuse(const QCommandLineParser &parser, const QString &reason);

} // namespace AgentCommandLine
