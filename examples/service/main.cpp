// zvchipsrvtovra-service: serves the reference ChipService under an instance name.
//
//   zvchipsrvtovra-service [--instance NAME] [--threads N]
//
// NAME is an instance ("default", the default) or a full service name. On a workstation the
// service runs until SIGINT or SIGTERM, then unregisters, removes its files from the service
// directory and exits 0. The same source builds for a device, where init starts it without
// arguments and the main thread joins the binder thread pool for good.
#include <cstdio>
#include <string>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <utils/String8.h>

#include "../ServiceName.h"
#include "ChipService.h"

#ifndef __ANDROID__
#include <csignal>
#include <cstring>

#include <unistd.h>

#include <binder/HostTransport.h>
#include <CLI/CLI.hpp>
#endif

using ::android::String16;
using ::android::String8;
using ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;

namespace {

// Binder threads: the default keeps a small chip service light; the cap keeps a typo from
// starting thousands of threads.
constexpr size_t kDefaultThreads = 4;
constexpr size_t kMaxThreads = 256;

struct Options {
    std::string instance = zvexample::kDefaultInstance;
    size_t threads = kDefaultThreads;
};

#ifndef __ANDROID__
// Parses the command line; false with the exit status in `exitCode` when the program should stop
// (--help, or a usage error that CLI11 has already reported).
bool parseOptions(int argc, char** argv, Options* options, int* exitCode) {
    CLI::App app{"Serves the reference chip service until SIGINT or SIGTERM.",
                 "zvchipsrvtovra-service"};
    app.add_option("--instance", options->instance,
                   "instance (e.g. default) or full service name to register")
            ->capture_default_str();
    app.add_option("--threads", options->threads, "most binder threads serving calls at once")
            ->check(CLI::Range(size_t{1}, kMaxThreads))
            ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help prints and exits 0; a usage error is reported on stderr, exit status 2.
        *exitCode = app.exit(e) == 0 ? 0 : 2;
        return false;
    }
    return true;
}

// Blocks SIGINT and SIGTERM in this thread and in every thread it starts later: one that comes
// while the service registers stays pending, and stops it once serveUntilSignal() serves.
void blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    Options options;
#ifndef __ANDROID__
    blockStopSignals();
    if (int exitCode = 0; !parseOptions(argc, argv, &options, &exitCode)) return exitCode;
#else
    (void)argc;
    (void)argv;
#endif
    const String16 name = IZvChipSrvTovra::instanceName(options.instance);
    const String8 printableName(name);

    // The service is marked VINTF-stable by its stub base when it is constructed.
    auto service = ::android::sp<zvexample::ChipService>::make();
    const ::android::status_t err = ::android::defaultServiceManager()->addService(name, service);
    if (err != ::android::OK) {
        std::fprintf(stderr, "zvchipsrvtovra-service: cannot register %s: %s\n",
                     printableName.c_str(), ::android::statusToString(err).c_str());
        return 1;
    }

    ::android::ProcessState::self()->setThreadPoolMaxThreadCount(options.threads);
    ::android::ProcessState::self()->startThreadPool();
#ifndef __ANDROID__
    std::printf(
            "zvchipsrvtovra-service: serving %s in %s with up to %zu binder threads "
            "(pid %d; stop it with SIGINT or SIGTERM)\n",
            printableName.c_str(), ::android::host::serviceDirectory().c_str(), options.threads,
            static_cast<int>(getpid()));
    std::fflush(stdout);
    // Serves with the pool until SIGINT or SIGTERM; then lets the calls being served finish and
    // removes the service's files from the directory.
    int signal = 0;
    const ::android::status_t served = ::android::host::serveUntilSignal(&signal);
    if (served != ::android::OK) {
        std::fprintf(stderr, "zvchipsrvtovra-service: cannot serve %s: %s\n", printableName.c_str(),
                     ::android::statusToString(served).c_str());
        return 1;
    }
    std::printf("zvchipsrvtovra-service: %s, stopped serving %s\n", strsignal(signal),
                printableName.c_str());
    return 0;
#else
    std::printf("zvchipsrvtovra-service: serving %s\n", printableName.c_str());
    std::fflush(stdout);
    ::android::IPCThreadState::self()->joinThreadPool();
    return 0;
#endif
}
