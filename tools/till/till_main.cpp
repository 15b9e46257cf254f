// till: the POS till program over LRVMintVault and the simulated recycler.
//
// Usage: till [--interactive] [--inline] [--no-register]
//   (default)        the scripted session, with its checks; exit 0 when all hold
//   --interactive    read commands, one a line, from the terminal or a file
//   --inline         the recycler calls back on the calling thread instead of
//                    its worker thread (the default, as with a real device)
//   --no-register    natively: the COM registrations are already in place
// The bridge, the control object, MV_Changer and mvlogics sit beside the
// program.  The service object's trace goes to $MVLOGS (else $LOGFILE).
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/till/till_session.h"

namespace {

const char kUsage[] =
    "usage: till [--interactive] [--inline] [--no-register]\n"
    "  (default)       the scripted session: sales, change, low cash, a jam, a device error\n"
    "  --interactive   typed commands, one a line (help lists them); also from a file on stdin\n"
    "  --inline        the recycler calls back on the calling thread, not its worker thread\n"
    "  --no-register   natively: MV_Changer, the control object and the device entry are registered\n";

}  // namespace

int main(int argc, char** argv) {
    till::Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--interactive") == 0 || std::strcmp(argv[i], "-i") == 0) {
            options.interactive = true;
        } else if (std::strcmp(argv[i], "--inline") == 0) {
            options.inlineCallbacks = true;
        } else if (std::strcmp(argv[i], "--no-register") == 0) {
            options.registerComponents = false;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "till: unknown argument %s\n%s", argv[i], kUsage);
            return 2;
        }
    }

    till::Say(std::string("Till: a POS host program over LRVMintVault, ") +
              (options.interactive ? "typed session" : "scripted session") + ", the recycler calling back " +
              (options.inlineCallbacks ? "on the till's thread" : "from its own worker thread"));
    till::Say("  -> a call of LRVMintVault with its arguments, <- its result; [callback] a text that the bridge\n"
              "  passed to the till's callback; [dialog] a message box of the bridge, and how it was answered;\n"
              "  \"customer\", \"service engineer\" and \"recycler\" lines are the simulated cash recycler.");
    int status = 1;
    {
        till::Session session(options);
        if (!session.Start()) {
            till::Say("till: the set-up failed; nothing was run");
            return 1;
        }
        status = options.interactive ? till::RunTyped(session) : till::RunScript(session);
        till::Say("");
        session.PrintTrace();
        till::Say(status == 0 ? "till: session complete, every check held"
                              : "till: session complete with " + std::to_string(session.Failures()) +
                                    " failed check(s)");
    }
    return status;
}
