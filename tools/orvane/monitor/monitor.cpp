/*
 * Sets up a line, either a virtual card or a real port, announces it, and runs the loop that feeds
 * the decoder and, through it, the event printer. Messages and events alike are only queued in the
 * two outputs; the loop writes them while it runs, and run_monitor drains the rest, including the
 * report of a set-up that failed before the loop began.
 */
#include "monitor.hpp"

#include "card_link.hpp"
#include "decoder.hpp"
#include "event_printer.hpp"
#include "line_loop.hpp"
#include "output.hpp"
#include "printable.hpp"
#include "serial_line.hpp"
#include "virtual_card.hpp"

#include <chrono>

#include <unistd.h>

namespace orvane::cli {
namespace {

// How long what is left to print may take once the monitor stops.
constexpr std::chrono::milliseconds last_words{1000};

void report(Output& err, const Failure& f) {
    std::string line = "orvane: " + f.what;
    if (f.error) {
        line += ": " + f.error.message();
    }
    err.append(line + "\n");
    if (!f.hint.empty()) {
        err.append("orvane: hint: " + f.hint + "\n");
    }
}

int monitor(const MonitorOptions& options, int stop, Output& out, Output& err) {
    VirtualCard card;
    SerialLine serial;
    LoopInput in;
    in.stop = stop;
    if (options.virtual_card) {
        if (const MaybeFailure f = card.open()) {
            report(err, *f);
            return 1;
        }
        in.line = card.fd();
        in.path = card.path();
        // Set for a virtual card only: the loop then watches for hosts closing it and gives no
        // port hint when a read fails.
        in.card = &card;
    } else {
        if (const MaybeFailure f = serial.open(options.port)) {
            report(err, *f);
            return 1;
        }
        in.line = serial.fd();
        in.path = commands::printable(options.port);
    }
    CardLink link;
    if (!options.link.empty()) {
        if (const MaybeFailure f = link.make(options.link, card.path())) {
            report(err, *f);
            return 1;
        }
    }
    // A script waits for these lines to learn where to send: the first
    // names the path and nothing else.
    Output& announce = options.json ? err : out;
    // With JSON this goes to standard error, so that standard output holds nothing but objects.
    // The link already exists by now, so a script can use it at once.
    announce.append((options.virtual_card ? "virtual card: " : "listening on ") + in.path + "\n");
    if (!options.link.empty()) {
        announce.append("link: " + commands::printable(options.link) + "\n");
    }

    EventPrinter printer(out, options.json);
    Decoder decoder(printer);
    const MaybeFailure failure = run_line_loop(in, decoder, out, err);
    // Comes before summary(), so that events the decoder still hands over count in the closing
    // relays.
    decoder.finish();
    printer.summary();
    if (failure) {
        report(err, *failure);
        return 1;
    }
    return 0;
}

} // namespace

int run_monitor(const MonitorOptions& options, int stop) {
    Output out(STDOUT_FILENO);
    Output err(STDERR_FILENO);
    const int status = monitor(options, stop, out, err);
    drain(out, err, stop, last_words);
    return status;
}

} // namespace orvane::cli
