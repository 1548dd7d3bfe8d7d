#pragma once

// How caption text is kept in a saved transcript so that it always reads back as written. Ordinary
// text is stored unchanged; only a line that the reader would mistake for structure gets a leading
// backslash, Markdown's own escape: a line shaped like a segment line ("**12:00:00"), a first line
// starting with "> " (a quotation), a "## Transcript" line (the end of the notes block) and a line
// that itself starts with an escaped character. A carriage return, which the file may not hold,
// becomes a line break followed by the two characters "\r". The reader drops a leading backslash only
// where the writer would have put one, so a hand-edited line such as "\*note" reads back as written.

#include <string>
#include <string_view>

namespace parlune::transcripts {

std::string escapeCaptionText(std::string_view text);
std::string unescapeCaptionText(std::string_view text);

} // namespace parlune::transcripts
