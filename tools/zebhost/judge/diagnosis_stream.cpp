// What the bytes and the connection show: heads, statuses, TLS, connects and closes.
#include "tools/zebhost/judge/diagnosis.hpp"

#include <cjson/cJSON.h>
#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>

#include "host/zebsys.h"
#include "tools/zebhost/judge/diagnosis_words.hpp"
#include "tools/zebhost/records/answer_cards.hpp"
#include "tools/zebhost/text/text.hpp"

namespace zebhost {

using namespace diagnosis_words;

namespace {

// How the plug-in misreads the length of answers with this head, said after
// "answers from SERVER"; nothing when it frames them as HTTP does.
std::optional<std::string> length_misreading(const response_head &head) {
    // Empty when the plug-in finds no length field at all, which is a different case from reading
    // a wrong number.
    const std::optional<uint32_t> read = head.length_as_plugin_reads;
    if (head.chunked()) {
        // Chunked and no length read: the plug-in goes by the chunks as HTTP does, so there is
        // nothing to report.
        if (!read) return std::nullopt;
        return std::string(
            " are chunked and carry a length field too: the plug-in frames them by the length and hands the "
            "chunk-size lines to its JSON parser, so the answer is lost; make the server (or a proxy in "
            "front "
            "of it) drop the length field, which HTTP forbids beside chunking");
    }
    // An empty `read` compares unequal to a number, so a length that was sent but not found goes
    // on to the text below. Without a sent length there is nothing to compare.
    if (!head.content_length || read == *head.content_length) return std::nullopt;
    const std::string sent = std::to_string(*head.content_length);
    static constexpr const char *rule =
        " (it reads the first field whose name ends in \"Content-Length\", in any letter case, and skips "
        "exactly one character after its colon)";
    // Each way of misreading loses the answer differently, so each gets its own text.
    // "Content-Length:1234" without a blank loses its 1 to the skipped character and is read as
    // 234: less than sent, so the answer is parsed too early. A field before it whose name ends
    // alike and holds 9000 gives more than sent, so the plug-in waits.
    std::string how;
    if (!read)
        how =
            "the plug-in finds no length in them (a blank stands before the colon) and waits for a chunked "
            "end that never comes";
    else if (*read < *head.content_length)
        how = "the plug-in reads " + std::to_string(*read) + rule +
              ": it takes an answer as soon as that many body bytes are in, so one that arrives in pieces is "
              "parsed cut short";
    else
        how = "the plug-in reads " + std::to_string(*read) + rule + ": it waits for bytes that never come";
    return " carry a length of " + sent + " bytes, but " + how +
           ": make the server (or a proxy in front of it) send \"Content-Length: " + sent +
           "\" with one blank after the colon, and no other field named like it before";
}

}  // namespace

// Remembers when a request left, so that judge_head can time the answer's head against it and
// closed() can tell whether a request was still waiting.
void diagnosis::request_sent(int64_t now_ms) {
    note_time(now_ms);
    // Dropping the oldest entry before adding one keeps the list at max_pending_requests or fewer,
    // however long a server stays silent.
    if (pending_.size() >= max_pending_requests) pending_.erase(pending_.begin());
    pending_.push_back({now_ms});
}

// Judges what newly arrived bytes show: first the answers framed from them, then bytes that are no
// HTTP, then the size of the biggest answer. The order matters for the size: judge_head may just
// have raised "too_large" with the exact number, and the check for an active one keeps the vaguer
// "over N bytes" from replacing it.
void diagnosis::bytes_framed(const stream_facts &facts, int64_t now_ms) {
    note_time(now_ms);
    judge_steps(facts, now_ms);
    // TLS bytes are no HTTP either, so this test has to come first or they would be reported as
    // "not_http". A start of 21, 3, 3 counts as TLS; fewer than three bytes do not.
    if (is_tls_record(facts.not_http))
        raise_https(now_ms);
    else if (!facts.not_http.empty())
        raise("not_http", "not HTTP",
              "the server at " + server_ + " answers with bytes that are no HTTP response (they begin \"" +
                  escape_bytes(std::string(facts.not_http)) +
                  "\"): check that \"server\" names the positioning server's HTTP port",
              now_ms);
    // A body without a length known up front shows its size only as it comes.
    if (facts.biggest_response > rx_buffer_bytes && !active("too_large"))
        raise("too_large", "answer too large",
              "an answer from " + server_ + " is over " + std::to_string(rx_buffer_bytes) +
                  " bytes, more than the plug-in's receive buffer holds: it clears the buffer and the "
                  "answer is lost; make the server send fewer cards per answer",
              now_ms);
}

// Takes the steps in the order they were framed. A head is judged as soon as it is complete, the
// status only once the start of the body is known, since the text quotes it. Both bytes_framed and
// closed come through here.
void diagnosis::judge_steps(const stream_facts &facts, int64_t now_ms) {
    for (const framing_step &step : facts.steps) {
        if (step.body_known) {
            // The status problem dates from its status line, not from its body.
            judge_status(step, head_ms_);
        } else {
            // head_ms_ outlives this call, because the step with the body may come in a later one
            // and is dated by it. closed() sets unanswered_head_ms_ back to -1.
            head_ms_ = unanswered_head_ms_ = now_ms;
            judge_head(step.head, now_ms);
        }
    }
}

// Shared by the two signs of an HTTPS port, a TLS record in the raw bytes and nginx's error page
// in a 400 answer, so that both raise the same problem.
void diagnosis::raise_https(int64_t now_ms) {
    raise("https", "HTTPS port",
          "the server at " + server_ +
              " speaks HTTPS on this port; the plug-in speaks plain HTTP: use the server's HTTP port",
          now_ms);
}

// Judges what the head alone tells: delay, version, compression and length. A head that is in
// order clears the matching problem again, except "too_large", which is_cleared_by_good_answer
// lists among those a good answer ends.
void diagnosis::judge_head(const response_head &head, int64_t now_ms) {
    // HTTP/1.1 answers come in the order of their requests, so this head belongs to the oldest
    // request that has none yet. The break below keeps one head from marking more than one
    // request.
    for (pending_request &r : pending_) {
        if (r.head_seen) continue;
        r.head_seen = true;
        const int64_t took = now_ms - r.sent_ms;
        // An answer that takes exactly the window is still in time.
        if (took <= response_window_ms) {
            clear("no_answer");
        } else {
            // The delay is shown in seconds with one decimal: 2340 ms reads "2.3 s".
            std::string text = "an answer from " + server_ + " came " + seconds_text(took) +
                               " after its request, later than the plug-in's " +
                               std::to_string(response_window_ms) +
                               " ms response window: the "
                               "plug-in takes the link as down meanwhile and asks again; make the server "
                               "answer faster";
            // A late answer is counted once. If the request was not yet counted, the problem is
            // raised here; if it was and the problem is still active, only its text changes; if
            // the problem has ended since, it is not raised again.
            problem *late = find("no_answer");
            if (!r.counted_late)
                raise("no_answer", "answers too slow", std::move(text), now_ms);
            else if (late && late->active)
                late->text = std::move(text);  // counted when the window ran out; now the delay is known
            r.counted_late = true;
        }
        break;
    }

    // Kept for closed(), which does not blame a server for an orderly close it announced. The
    // latest head decides.
    close_announced_ = head.connection_close;
    static constexpr const char *http_version_fix =
        "the plug-in speaks HTTP/1.1 only and takes every other answer as status 400 "
        "(\"parse_request error =400\"): serve the path with HTTP/1.1";
    if (equal_folded(head.version, "HTTP/1.1")) {
        clear("http_1_0");
        clear("http_version");
    } else if (equal_folded(head.version, "HTTP/1.0")) {
        raise("http_1_0", "HTTP/1.0 server",
              "the server at " + server_ + " answers HTTP/1.0; " + http_version_fix, now_ms);
    } else {
        raise("http_version", "not HTTP/1.1",
              "the server at " + server_ + " answers with version \"" + escape_bytes(head.version) + "\"; " +
                  http_version_fix,
              now_ms);
    }

    // Chunking changes the symptom the user sees: silence in one case, a JSON failure in the
    // other. The text therefore names the one that fits.
    if (head.compressed()) {
        const char *how = head.chunked()
                              ? " and chunked: the plug-in never even finds the end of such an answer, so it "
                                "logs nothing and writes nothing"
                              : ": the plug-in reads the compressed bytes as JSON and fails";
        raise("compressed", "compressed answers",
              "answers from " + server_ +
                  " are compressed (Content-Encoding: " + escape_bytes(head.content_encoding) + ")" + how +
                  "; the plug-in does not decode compressed bodies: turn compression off for " +
                  position_path + " (nginx: gzip off; in its location)",
              now_ms);
    } else {
        clear("compressed");
    }

    // The phrase returned begins with its own blank and verb, so it joins straight on to the
    // server's name.
    if (std::optional<std::string> how = length_misreading(head))
        raise("length_misread", "Content-Length misread", "answers from " + server_ + *how, now_ms);
    else
        clear("length_misread");

    // The head counts towards the buffer too: with a buffer of 1000 bytes, a head of 200 and a
    // body of 900 make 1100 and are too large, though the body alone would fit. Answers without a
    // sent length are left to bytes_framed.
    if (head.content_length && head.header_bytes + *head.content_length > rx_buffer_bytes)
        raise("too_large", "answer too large",
              "an answer from " + server_ + " is " +
                  std::to_string(head.header_bytes + *head.content_length) +
                  " bytes, more than the plug-in's receive buffer of " + std::to_string(rx_buffer_bytes) +
                  " holds: it clears the buffer and the answer is lost; make the server send fewer cards per "
                  "answer",
              now_ms);
}

namespace {

// Other 3xx statuses, such as 304, are not counted here and get judge_status's general text.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect points and what the channel can do about it: the plug-in
// follows none, asks only its one path, and speaks no TLS.
std::string redirect_text(const response_head &head, const std::string &server) {
    const std::string &to = head.location;
    if (to.empty())
        return "the server redirects, yet names no Location; the plug-in follows no redirect anyway: ask the "
               "server's owner where the position service moved and set the channel's \"server\" there";
    // The text is cut before it is escaped, so the limit counts bytes as sent: of a 45-byte
    // Location the first 40 are shown, then "...".
    const std::string quoted =
        "\"" + escape_bytes(to.substr(0, shown_body_bytes)) + (to.size() > shown_body_bytes ? "...\"" : "\"");
    const std::string where = "the server redirects to " + quoted + "; the plug-in follows no redirect";
    // Tested before host and path are looked at, because no value of "server" helps when the
    // target needs TLS.
    if (to.size() >= 8 && equal_folded(std::string_view(to).substr(0, 8), "https://"))
        return where +
               " and speaks no HTTPS: use a port where the server answers plain HTTP, or turn the redirect "
               "off";
    // For a Location without a scheme, such as "/login", the authority stays empty and the whole
    // text is taken as the path.
    std::string_view rest = to;
    std::string_view authority;
    if (rest.size() >= 7 && equal_folded(rest.substr(0, 7), "http://")) {
        rest.remove_prefix(7);
        // After the scheme, "host:81/a?b=1" splits into the authority "host:81" and the path "/a",
        // the query being dropped below. Without a slash everything is authority and the path is
        // empty.
        authority = rest.substr(0, rest.find('/'));
        rest.remove_prefix(authority.size());
    }
    const std::string_view path = rest.substr(0, rest.find('?'));
    // Has to come before the next case, whose advice would be to set "server" to the value it
    // already has.
    if (!authority.empty() && path == position_path && equal_folded(authority, server))
        return where +
               ", and it points back at the same server and path: the server wants what the plug-in cannot "
               "send (a login, a cookie): turn the redirect off for " +
               position_path;
    // Only the host differs, so the new setting can be named outright. An authority longer than
    // the quoting limit gets the general advice instead.
    if (!authority.empty() && authority.size() <= shown_body_bytes && path == position_path)
        return where + ": set the channel's \"server\" to " + escape_bytes(std::string(authority)) +
               ", where it points";
    return where + " and asks only for " + position_path +
           ": set the channel's \"server\" to where the position service answers that path, or turn the "
           "redirect off";
}

}  // namespace

// Judges an answer's status once its body's start is known. `head_ms` is when the head came, and
// the problems raised here are dated by it.
void diagnosis::judge_status(const framing_step &step, int64_t head_ms) {
    const response_head &head = step.head;
    const std::string_view body_start = step.body_start;
    if (head.status == 200) {
        // Ends the status problems of every number, so a 200 after a 404 and a 503 clears both. It
        // also proves that the port speaks plain HTTP, hence the clear of "https".
        clear_where(is_status_kind);
        clear("https");
    } else if (head.status == 400 && body_start.find(https_page_text) != std::string_view::npos) {
        // This case comes before the general one, which would report a plain "status_400" and hide
        // that the port is the wrong one.
        raise_https(head_ms);
    } else if (is_redirect(head.status)) {
        // A redirect's body is the server's boilerplate; where it points is what helps.
        raise("status_" + std::to_string(head.status), "HTTP " + std::to_string(head.status) + " redirect",
              "the server at " + server_ + " answers status " + std::to_string(head.status) +
                  " (\"parse_request error =" + std::to_string(head.status) +
                  "\"): " + redirect_text(head, server_),
              head_ms);
    } else {
        std::string meaning;
        if (head.status == 404)
            meaning =
                "the server has no " + std::string(position_path) +
                ", the fixed path the plug-in asks for: check that this is the positioning server's port "
                "and that its position service is enabled";
        else if (head.status == 401 || head.status == 403)
            meaning =
                "the server wants a login or forbids the path, and the plug-in can send no credentials: "
                "allow " +
                std::string(position_path) + " without a login for the gateway's address";
        else if (head.status >= 500 && head.status < 600)
            meaning = "the server reports a fault of its own: look at the positioning server's log";
        else
            meaning = "the plug-in takes only status 200";
        // Tells three cases apart: a body that began, one that the closing connection cut off
        // before it came, and one that is really empty.
        const std::string body = !body_start.empty()
                                     ? "; its body begins \"" +
                                           escape_bytes(std::string(body_start.substr(0, shown_body_bytes))) +
                                           (body_start.size() > shown_body_bytes ? "...\"" : "\"")
                                 : step.cut ? "; the connection closed before its body came"
                                            : "; its body is empty";
        // The number is part of the kind, so a 404 and a 503 are separate problems. rank_of and
        // is_status_kind match by the prefix "status_" and need no entry for each number.
        raise("status_" + std::to_string(head.status), "HTTP " + std::to_string(head.status),
              "the server at " + server_ + " answers status " + std::to_string(head.status) +
                  " (\"parse_request error =" + std::to_string(head.status) + "\"): " + meaning + body,
              head_ms);
    }
}

// `error` is an errno value. A kind raised here must also be listed in is_connect_kind, or
// connected() will not end it.
void diagnosis::connect_failed(int error, int64_t now_ms) {
    note_time(now_ms);
    const std::string where = "cannot connect to " + server_ + ": " + std::strerror(error);
    if (error == ECONNREFUSED)
        raise("refused", "connection refused",
              where +
                  "; nothing listens there: start the positioning server, or correct \"server\" (host:port)",
              now_ms);
    else if (error == EHOSTUNREACH || error == ENETUNREACH)
        raise("unreachable", "host unreachable",
              where + "; check the address, the cable or network, and the gateway's own IP settings", now_ms);
    else if (error == ETIMEDOUT)
        raise("connect_timeout", "connect timed out",
              where +
                  "; the host is down or a firewall drops the connection: check the address and that the "
                  "port is open",
              now_ms);
    else
        raise("connect_failed", "cannot connect", where, now_ms);
}

// A failed lookup brings a text instead of an errno value, so it has its own entry point;
// connected() ends it like the other connect problems.
void diagnosis::resolve_failed(const std::string &why, int64_t now_ms) {
    note_time(now_ms);
    raise("unresolved", "host name not found",
          "cannot resolve the host name of " + server_ + ": " + shown_text(why) +
              "; check the name in \"server\", the gateway's DNS servers (/etc/resolv.conf) and /etc/hosts",
          now_ms);
}

void diagnosis::connected(int64_t now_ms) {
    note_time(now_ms);
    // What the last connection announced must not excuse a silent close of this one.
    close_announced_ = false;
    // A connect that works is the end of a connect problem at once.
    for (problem &p : problems_)
        if (p.active && is_connect_kind(p.kind)) clear_now(p);
}

// Judges the end of a connection, where `error` is 0 for an orderly close. At most one close
// problem is raised, the error codes being tried before a cut answer and that before an unanswered
// request. An orderly close with nothing cut and no request waiting raises none.
void diagnosis::closed(int error, const stream_facts &facts, int64_t now_ms) {
    note_time(now_ms);
    // The close may be what makes a refused answer's body start known.
    judge_steps(facts, now_ms);
    const uint64_t got = facts.cut_bytes;
    const bool mid = facts.cut;
    // Read after judge_steps, which may just have marked the request as answered, and before the
    // list is cleared.
    const bool unanswered = !pending_.empty() && !pending_.front().head_seen;
    // Requests of the closed connection get no answer on the next one. Left in the list, they
    // would be matched with its first heads and show delays that never were.
    pending_.clear();
    unanswered_head_ms_ = -1;
    const std::string lost =
        "this answer is lost, and so is the next, since the plug-in must connect again first";
    // Both codes mean that the other side gave the connection up. An announced close does not
    // matter here, since it excuses only an orderly one.
    if (error == ECONNRESET || error == EPIPE) {
        raise(
            "reset", "connection reset",
            server_ + " reset the connection" +
                (mid ? " in the middle of an answer (" + std::to_string(got) + " bytes came): " + lost : "") +
                "; look at the server's log, or for a proxy or firewall that cuts connections",
            now_ms);
    } else if (error != 0) {
        raise("connection_error", "connection broken",
              "the connection to " + server_ + " broke: " + std::strerror(error) + (mid ? "; " + lost : ""),
              now_ms);
    } else if (mid) {
        // An answer was under way, so the loss is reported even if the server had announced the
        // close.
        raise("closed_mid_answer", "closed mid-answer",
              server_ + " closed the connection in the middle of an answer (" + std::to_string(got) +
                  " bytes came): " + lost + "; look at the server's (or a proxy's) time and size limits",
              now_ms);
    } else if (unanswered && !close_announced_ && !active("https")) {
        // A server that said "Connection: close" (a keep-alive limit, say)
        // and closed is within its rights, though the request sent meanwhile
        // goes unanswered.
        raise("closed_no_answer", "closed, no answer",
              server_ + " closed the connection without answering the request: check that it serves GET " +
                  position_path +
                  " over plain HTTP/1.1 (a server that speaks HTTPS on this port closes so too)",
              now_ms);
    }
}

}  // namespace zebhost
