// wpgtool: a command-line host for the WPG filter library.
#include <cstdio>
#include <string>
#include <vector>

#include "check.h"
#include "cli.h"
#include "commands.h"
#include "fs_util.h"
#include "hostkit/wpghost.h"
#include "messages.h"

#ifndef WPGTOOL_VERSION
#define WPGTOOL_VERSION "0"
#endif

int main(int argc, char** argv)
{
    using namespace wpgtool;
    // Skips the program name. argc may be 0, and starting at argv + 1 would then put the start of
    // the range past its end.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    Options options;
    std::string error;
    // A bad command line ends with status 2, a filter that cannot be opened with 1.
    if (!parseArguments(args, options, error)) {
        printMessage("", error);
        std::fprintf(stderr, "%s\n", helpHint(options.command).c_str());
        return 2;
    }
    // Help and version are answered before the filter is opened, so they work where no filter is
    // installed.
    if (options.help) {
        std::fputs(helpText(options.command).c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("wpgtool %s\n", WPGTOOL_VERSION);
        return 0;
    }
    // Without --filter, the filter is looked for beside the tool, in the
    // library folder beside it, and beside the host layer.
    const std::string exeDir = executableDir();
    WpgHostFilter* filter = nullptr;
    WpgHostError failure;
    if (wpgHostOpenFilter(options.filterPath.c_str(), exeDir.c_str(), 0, &filter, &failure) !=
        WPG_HOST_OK) {
        printMessage("", std::string(failure.text) +
                             (options.filterPath.empty() ? " (use --filter PATH)" : ""));
        return 1;
    }
    installInterruptCleanup();
    // Any command other than Info and Check runs as a conversion. The status is kept in a variable
    // because the filter has to stay open until the command returns and is closed after it.
    const int status = options.command == Command::Info    ? runInfo(options, filter)
                       : options.command == Command::Check ? runCheck(options, filter)
                                                           : runConvert(options, filter);
    wpgHostCloseFilter(filter);
    return status;
}
