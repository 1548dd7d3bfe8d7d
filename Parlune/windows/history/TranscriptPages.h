#pragma once

// A saved transcript's text cut into pages for the history window, which shows one text control per
// page in a list so that only the pages on screen are laid out: one control holding a whole long
// meeting takes seconds (minutes for tens of megabytes) to lay out. The pages follow one another
// without a gap or an overlap, so joined they are the text again.

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace parlune::windows::history {

// Cuts valid UTF-8 `text` into pages of at most about `pageBytes` bytes: after the last blank line in
// the second half of that span, else after its last line break, else before a character (so a page
// never splits one). An empty text is one empty page.
std::vector<QString> transcriptPages(std::string_view text, std::size_t pageBytes = 4096);

class TranscriptPageListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The history presenter owns the pages")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { TextRole = Qt::UserRole + 1 };

    explicit TranscriptPageListModel(QObject* parent = nullptr);

    void setPages(std::vector<QString> pages);
    void clear() { setPages({}); }
    int count() const { return static_cast<int>(m_pages.size()); }
    // The whole text.
    QString joined() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    std::vector<QString> m_pages;
};

} // namespace parlune::windows::history
