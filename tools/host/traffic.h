// The port traffic of a run, followed as it happens: every access the board
// sees goes through the decoder, into the summary's counts, the download
// progress and, when asked for, the trace and the timeline, which are
// written as the run goes. Nothing here grows with the length of the run.
//
// With a trace or a timeline, the decoding and the writing run on a thread
// of their own, a few thousand accesses behind the board (access_relay), so
// that the board's thread only hands each access over. Whatever reads the
// monitor's results first lets that thread catch up.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/host/board_view.h"
#include "tools/host/output_file.h"
#include "wire/access_relay.h"
#include "wire/access_table.h"
#include "wire/timeline_json.h"
#include "wire/trace_decoder.h"
#include "wire/trace_text.h"

namespace korvid::host {

// A file the board asked for, as far as its blocks have crossed the link.
struct download_state {
    std::string name;
    std::uint64_t bytes = 0;
    bool complete = false;
};

class traffic_monitor final : public access_sink {
public:
    // trace and timeline may be null; the monitor writes to them until one fails.
    traffic_monitor(std::uint16_t base, output_file* trace, output_file* timeline);
    traffic_monitor(const traffic_monitor&) = delete;
    traffic_monitor& operator=(const traffic_monitor&) = delete;

    void feed(const wire::port_access& a) override {
        if (relay_)
            relay_->put(a);
        else
            joiner_.feed(a);
    }
    // Closes what is open and the outputs' forms (the timeline's closing).
    void finish();

    std::vector<wire::access_row> access_rows() {
        catch_up();
        return counter_.rows();
    }
    const wire::trace_totals& totals() {
        catch_up();
        return decoder_.totals();
    }
    const std::vector<download_state>& downloads() {
        catch_up();
        return downloads_.files;
    }

    // The error texts of outputs found to have failed since the last call;
    // a failed output is written no more.
    std::vector<std::string> output_errors();

private:
    // Every access fed so far has been decoded.
    void catch_up() {
        if (relay_) relay_->drain();
    }

    // Follows the file requests, blocks and ends of file.
    struct download_tracker final : wire::trace_sink {
        std::vector<download_state> files;
        void on_exchange(const wire::exchange& x) override;
    };

    // An output's writer, with its failure noted as soon as a write fails
    // and flagged for the board's thread.
    template <typename Writer>
    struct checked final : wire::trace_sink {
        template <typename... Args>
        checked(output_file& f, std::atomic<bool>& flag, Args... args)
            : file(f), writer(f.stream(), args...), failed(flag) {}
        output_file& file;
        Writer writer;
        std::atomic<bool>& failed;
        void note() {
            file.note_failure();
            if (file.failed()) failed.store(true, std::memory_order_relaxed);
        }
        void on_event(const wire::trace_event& e) override {
            writer.on_event(e);
            note();
        }
        void on_exchange(const wire::exchange& x) override {
            writer.on_exchange(x);
            note();
        }
        void on_wait(const wire::wait_span& w) override {
            writer.on_wait(w);
            note();
        }
        void on_attention(std::uint64_t t) override {
            writer.on_attention(t);
            note();
        }
    };

    wire::sink_fan fan_;
    wire::access_counter counter_;
    download_tracker downloads_;
    std::unique_ptr<checked<wire::trace_text_writer>> trace_;
    std::unique_ptr<checked<wire::timeline_writer>> timeline_;
    std::atomic<bool> output_failed_{false};
    wire::trace_decoder decoder_;
    wire::access_joiner joiner_;
    // Last: its thread stops before what it feeds goes.
    std::unique_ptr<wire::access_relay> relay_;
};

}  // namespace korvid::host
