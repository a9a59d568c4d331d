#pragma once

#include <string>
#include <string_view>

namespace mirevan::web {

// The header block of the final response, put together from the lines libcurl hands over one by
// one. Each status line starts the block anew, so the blocks of "100 Continue" and of redirects
// that were followed do not count.
class FinalHeaderBlock
{
public:
    void addLine(std::string_view line);
    // The empty line that ends the block of a final (not 1xx) response has arrived.
    bool complete() const { return complete_; }
    // Status line, header lines, empty line, each ending in CR LF.
    const std::string& text() const { return text_; }
    // The header lines alone: no status line, no empty line.
    std::string headerLines() const;

private:
    std::string text_;
    int status_ = 0;
    bool complete_ = false;
};

// Readers of a header block (lines ending in CR LF, the status line first). Names are compared
// without regard to ASCII case.

// The value of header `name` up to its line end, leading blanks removed; empty when absent or
// when no line end follows.
std::string headerValue(std::string_view block, std::string_view name);
// The value after the first "Location:" anywhere in the block (also inside "Content-Location:"),
// trimmed; empty when there is none.
std::string locationIn(std::string_view block);
// The text after the status code of the status line: "OK" in "HTTP/1.1 200 OK".
std::string statusTextOf(std::string_view block);
// The announced Content-Length; 0 when absent or negative.
long long contentLengthOf(std::string_view block);

} // namespace mirevan::web
