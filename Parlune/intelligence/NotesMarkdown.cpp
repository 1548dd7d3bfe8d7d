/*
 * Turns notes into rich text one line at a time and decides which of their links may be opened.
 * notesDocument wraps the lines from notesLines in paragraphs, and notesLines sends each body line
 * through InlineParser, which calls itself for the text inside links and emphasis. Text from the
 * notes is HTML-escaped before it joins the output, so markup typed in the notes shows as
 * characters. Body lines are escaped by the parser, headings only in notesDocument. The renderer
 * writes link targets without judging them, so whoever opens one has to ask notesLinkMayOpen
 * first.
 */
#include "Parlune/intelligence/NotesMarkdown.h"

#include <QDir>
#include <QUrl>

#include <optional>

namespace parlune::intelligence {

namespace {

bool isSpace(QChar c)
{
    return c.isSpace();
}

struct Delimiter {
    QString mark;
    const char* tag;
};

// Longer marks first, so "**" is not taken for two "*".
const Delimiter kDelimiters[] = {{QStringLiteral("**"), "b"},
                                 {QStringLiteral("__"), "b"},
                                 {QStringLiteral("~~"), "s"},
                                 {QStringLiteral("*"), "i"},
                                 {QStringLiteral("_"), "i"}};

// Works on index ranges of one unchanged string instead of on copies. A nested range can therefore
// still look at the character before it, and every position returned by the helpers is valid in
// the whole line.
class InlineParser {
public:
    explicit InlineParser(const QString& s) : m_s(s) {}

    // Renders the half-open range from `from` to `to`. Plain characters gather in literal and must
    // be flushed before any tag is added, or they would land after it. The recursion ends because
    // an inner range is always shorter than the construct around it.
    QString render(qsizetype from, qsizetype to) const
    {
        QString out;
        QString literal;
        auto flush = [&] {
            out += literal.toHtmlEscaped();
            literal.clear();
        };
        qsizetype i = from;
        while (i < to) {
            const QChar c = m_s[i];
            // A backslash before punctuation is dropped and the character taken literally, so "\*"
            // shows a star that opens nothing. Before a letter, the backslash itself stays.
            if (c == u'\\' && i + 1 < to && m_s[i + 1].isPunct()) {
                literal += m_s[i + 1];
                i += 2;
                continue;
            }
            if (c == u'`') {
                // A code span closes at a backtick run of the same length, so two backticks can
                // enclose a single one. Its content is escaped but not parsed. Without a closing
                // run, the whole opening run is literal.
                qsizetype run = runLength(i, to, u'`');
                qsizetype close = findCodeClose(i + run, to, run);
                if (close >= 0) {
                    flush();
                    out += QStringLiteral("<code>") + m_s.mid(i + run, close - i - run).toHtmlEscaped() +
                           QStringLiteral("</code>");
                    i = close + run;
                    continue;
                }
                literal += m_s.mid(i, run);
                i += run;
                continue;
            }
            if (c == u'[') {
                // The link text is rendered again and may hold emphasis; the target is only
                // escaped. When no link can be read, the bracket falls through to the plain
                // character case at the end of the loop.
                if (auto link = parseLink(i, to)) {
                    flush();
                    out += QStringLiteral("<a href=\"") + link->target.toHtmlEscaped() + QStringLiteral("\">") +
                           render(i + 1, link->textEnd) + QStringLiteral("</a>");
                    i = link->end;
                    continue;
                }
            }
            if (c == u'*' || c == u'_' || c == u'~') {
                if (auto span = parseEmphasis(i, to)) {
                    flush();
                    out += QStringLiteral("<%1>").arg(QLatin1String(span->tag)) +
                           render(span->innerFrom, span->innerTo) +
                           QStringLiteral("</%1>").arg(QLatin1String(span->tag));
                    i = span->end;
                    continue;
                }
                // An unmatched run stays literal as a whole, so "**a" does not open an emphasis at its second star.
                qsizetype run = runLength(i, to, c);
                literal += m_s.mid(i, run);
                i += run;
                continue;
            }
            literal += c;
            ++i;
        }
        flush();
        return out;
    }

private:
    // textEnd is the index of the closing "]", and end is one past the closing ")", where
    // rendering goes on.
    struct Link {
        qsizetype textEnd;
        QString target;
        qsizetype end;
    };
    // innerFrom to innerTo is the text between the marks, half-open; end is one past the closing
    // mark.
    struct Span {
        const char* tag;
        qsizetype innerFrom;
        qsizetype innerTo;
        qsizetype end;
    };

    qsizetype runLength(qsizetype i, qsizetype to, QChar c) const
    {
        qsizetype j = i;
        while (j < to && m_s[j] == c)
            ++j;
        return j - i;
    }

    // Steps over runs of another length as a whole, so that part of a longer run is never taken
    // for the close. Returns -1 when there is none.
    qsizetype findCodeClose(qsizetype from, qsizetype to, qsizetype run) const
    {
        for (qsizetype j = from; j < to;) {
            if (m_s[j] == u'`') {
                qsizetype r = runLength(j, to, u'`');
                if (r == run)
                    return j;
                j += r;
            } else {
                ++j;
            }
        }
        return -1;
    }

    std::optional<Link> parseLink(qsizetype open, qsizetype to) const
    {
        // Counts nested brackets: in "[a [b] c](u)" the inner pair raises depth to 1 and lowers it
        // to 0, so the text ends at the second "]".
        int depth = 0;
        qsizetype j = open + 1;
        for (; j < to; ++j) {
            if (m_s[j] == u'\\') {
                ++j;
                continue;
            }
            if (m_s[j] == u'[')
                ++depth;
            else if (m_s[j] == u']') {
                if (depth == 0)
                    break;
                --depth;
            }
        }
        if (j >= to || j + 1 >= to || m_s[j + 1] != u'(')
            return std::nullopt;
        qsizetype close = m_s.indexOf(u')', j + 2);
        if (close < 0 || close >= to)
            return std::nullopt;
        QString target = m_s.mid(j + 2, close - j - 2).trimmed();
        if (target.startsWith(u'<') && target.endsWith(u'>'))
            target = target.mid(1, target.size() - 2);
        // An empty target or one with a space makes the whole construct no link, and it is shown
        // as typed.
        if (target.isEmpty() || target.contains(u' '))
            return std::nullopt;
        return Link{j, target, close + 1};
    }

    std::optional<Span> parseEmphasis(qsizetype i, qsizetype to) const
    {
        for (const Delimiter& d : kDelimiters) {
            const qsizetype n = d.mark.size();
            if (QStringView(m_s).mid(i, n) != d.mark || i + n >= to)
                continue;
            // The opening mark is followed by a non-space; an underscore inside a word opens nothing.
            if (isSpace(m_s[i + n]))
                continue;
            if (d.mark[0] == u'_' && i > 0 && m_s[i - 1].isLetterOrNumber())
                continue;
            // Starts one character past the opening mark, so that an empty pair such as "****" is
            // no strong text. In "**ab**" the close is found at index 4, giving the inner range 2
            // to 4 and end 6.
            for (qsizetype j = i + n + 1; j + n <= to; ++j) {
                if (m_s[j] == u'`') { // code spans hide their content from emphasis
                    qsizetype run = runLength(j, to, u'`');
                    qsizetype close = findCodeClose(j + run, to, run);
                    if (close >= 0) {
                        // One less than the end of the code span, because the loop's increment
                        // adds it back.
                        j = close + run - 1;
                        continue;
                    }
                }
                if (QStringView(m_s).mid(j, n) != d.mark || isSpace(m_s[j - 1]))
                    continue;
                // A single mark next to the same character belongs to a longer run.
                if (n == 1 && ((j + 1 < to && m_s[j + 1] == d.mark[0]) || m_s[j - 1] == d.mark[0]))
                    continue;
                // An underscore followed by a letter or digit does not close, which keeps names
                // like "_a_b" literal.
                if (d.mark[0] == u'_' && j + n < to && m_s[j + n].isLetterOrNumber())
                    continue;
                return Span{d.tag, i + n, j, j + n};
            }
        }
        return std::nullopt;
    }

    // A reference, so the line has to outlive the parser.
    const QString& m_s;
};

} // namespace

QString inlineNotesMarkdown(const QString& line)
{
    // Rich text would otherwise collapse runs of spaces.
    return QStringLiteral("<span style=\"white-space:pre-wrap\">") + InlineParser(line).render(0, line.size()) +
           QStringLiteral("</span>");
}

std::vector<NotesLine> notesLines(const QString& markdown)
{
    std::vector<NotesLine> lines;
    if (markdown.isEmpty())
        return lines;
    for (const QString& line : markdown.split(u'\n')) {
        if (line.startsWith(u'#')) {
            // Skips hashes and spaces in any mix: "## # Plan" gives "Plan", and "#tag" is a
            // heading "tag" even without a space.
            qsizetype k = 0;
            while (k < line.size() && (line[k] == u'#' || line[k] == u' '))
                ++k;
            lines.push_back({true, line.mid(k)});
        } else if (!line.isEmpty()) {
            lines.push_back({false, inlineNotesMarkdown(line)});
        }
    }
    return lines;
}

QString notesDocument(const QString& markdown)
{
    QString html = QStringLiteral("<html><body style=\"font-size:13px\">");
    bool first = true;
    for (const NotesLine& line : notesLines(markdown)) {
        // The first paragraph gets no gap, so the document starts at its top edge.
        const int above = first ? 0 : (line.heading ? 15 : 8);
        html += QStringLiteral("<p style=\"margin-top:%1px; margin-bottom:0px\">").arg(above);
        if (line.heading)
            html += QStringLiteral("<span style=\"font-size:15px; font-weight:bold; white-space:pre-wrap\">") +
                    line.text.toHtmlEscaped() + QStringLiteral("</span>");
        else
            html += line.text;
        html += QStringLiteral("</p>");
        first = false;
    }
    return html + QStringLiteral("</body></html>");
}

bool notesLinkMayOpen(const QString& target, const QStringList& contextFolders)
{
    const QUrl url(target, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    // A file address that names a host points to another machine and is refused.
    if (scheme != QLatin1String("file") || !url.host().isEmpty())
        return false;
    // Resolves ".." before the comparison, so "/notes/../other" is compared as "/other" and not as
    // something below "/notes".
    const QString path = QDir::cleanPath(url.toLocalFile());
    if (!QDir::isAbsolutePath(path))
        return false;
    for (const QString& folder : contextFolders) {
        // An empty entry would become the prefix "/" below and let every absolute path through.
        if (folder.isEmpty())
            continue;
        const QString root = QDir::cleanPath(folder);
        // The added slash makes the match end at a folder boundary: "/a/notes" covers "/a/notes/x"
        // but not "/a/notes2/x". A root that already ends in a slash, such as "/", gets no second
        // one.
        if (path == root || path.startsWith(root.endsWith(u'/') ? root : root + u'/'))
            return true;
    }
    return false;
}

} // namespace parlune::intelligence
