/*
 * Answers a command line that only asks for help or the version, writing the text to the stream
 * the caller passes in. The result tells the caller whether the question was answered; on false
 * nothing has been written.
 */
#include "app/usage.h"

#include <ostream>
#include <string_view>

#include "kvversion.h"

namespace kv {

std::string CommandLineHelp() {
    return "Usage: kestralvinox [options]\n"
           "Recover deleted and lost files from disks, partitions and disk images.\n"
           "\n"
           "The options are single words after one dash:\n"
           "  -lang CODE        use the language of the language file CODE.lif and do not ask\n"
           "  -chooselang       show the language window at the start\n"
           "  -logfile FILE     write the log to FILE instead of the log file in the logging\n"
           "                    folder\n"
           "  -nologfile        write no log file\n"
           "  -console          write the log to standard output too\n"
           "  -constantflush    write each log line to the file at once\n"
           "  -log LEVEL        log down to LEVEL: REPORT, ERROR, WARNING, INFO (the default),\n"
           "                    DEBUG or DEBUG2\n"
           "  -nocrcvalidation  use the default configuration even when its checksum does not\n"
           "                    hold\n"
           "  -nomemstats       leave the host's memory statistics out of the log\n"
           "  -debug            log at debug level and show the Debug menu\n"
           "  --version         print the version and exit\n"
           "  --help            print these options and exit\n";
}

bool AnswerInfoOptions(int argc, const char* const* argv, std::ostream& out) {
    // argc counts the program name too, so the question must stand alone: "kestralvinox --help"
    // has 2 and is answered, "kestralvinox --help -debug" has 3 and gets false.
    if (argc != 2) {
        return false;
    }
    const std::string_view option = argv[1];
    if (option == "--version") {
        // KV_VERSION_TEXT has to be a string literal, as the compiler joins it with its
        // neighbours.
        out << "kestralvinox " KV_VERSION_TEXT "\n";
        return true;
    }
    // The two short spellings work as well, though the help text names --help only.
    if (option == "--help" || option == "-help" || option == "-h") {
        out << CommandLineHelp();
        return true;
    }
    return false;
}

}  // namespace kv
