/*
 * Cuts UTF-8 text into consecutive pages and serves them to QML under one text role. Each cut
 * starts where the last one ended, and the model swaps its pages as a whole inside a reset.
 */
#include "Parlune/windows/history/TranscriptPages.h"

#include <algorithm>

namespace parlune::windows::history {

namespace {

bool isContinuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where the page starting at `from` ends.
std::size_t pageEnd(std::string_view text, std::size_t from, std::size_t pageBytes)
{
    // Subtracting cannot overflow as from + pageBytes could, but needs from to be within the text.
    if (text.size() - from <= pageBytes)
        return text.size();
    const std::string_view span = text.substr(from, pageBytes);
    const std::size_t half = pageBytes / 2;
    const std::size_t blank = span.rfind("\n\n");
    // With 8-byte pages half is 4: a blank line at 2 would end the page at 4 and is passed over,
    // one at 3 ends it at 5.
    if (blank != std::string_view::npos && blank + 2 > half)
        return from + blank + 2;
    const std::size_t line = span.rfind('\n');
    if (line != std::string_view::npos && line + 1 > half)
        return from + line + 1;
    std::size_t end = from + pageBytes;
    // More than pageBytes bytes remain, so text[end] exists. The lower bound keeps a page from
    // being empty, which would loop forever.
    while (end > from + 1 && isContinuationByte(text[end]))
        --end;
    return end;
}

} // namespace

std::vector<QString> transcriptPages(std::string_view text, std::size_t pageBytes)
{
    // Zero would divide by zero below, and 8 bytes hold any UTF-8 character whole.
    pageBytes = std::max<std::size_t>(pageBytes, 8);
    std::vector<QString> pages;
    pages.reserve(text.size() / pageBytes + 1);
    std::size_t from = 0;
    // The body runs before the test, which gives an empty text its one page.
    do {
        const std::size_t end = pageEnd(text, from, pageBytes);
        pages.push_back(QString::fromUtf8(text.data() + from, static_cast<qsizetype>(end - from)));
        from = end;
    } while (from < text.size());
    return pages;
}

TranscriptPageListModel::TranscriptPageListModel(QObject* parent) : QAbstractListModel(parent) {}

void TranscriptPageListModel::setPages(std::vector<QString> pages)
{
    // Compared before the move overwrites the old pages.
    const bool countChanges = pages.size() != m_pages.size();
    beginResetModel();
    m_pages = std::move(pages);
    endResetModel();
    if (countChanges)
        emit countChanged();
}

QString TranscriptPageListModel::joined() const
{
    qsizetype size = 0;
    for (const QString& page : m_pages)
        size += page.size();
    QString text;
    text.reserve(size);
    for (const QString& page : m_pages)
        text += page;
    return text;
}

int TranscriptPageListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant TranscriptPageListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) || role != TextRole)
        return {};
    return m_pages[static_cast<std::size_t>(index.row())];
}

QHash<int, QByteArray> TranscriptPageListModel::roleNames() const
{
    return {{TextRole, "text"}};
}

} // namespace parlune::windows::history
