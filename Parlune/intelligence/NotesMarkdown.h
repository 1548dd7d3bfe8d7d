#pragma once

// Notes text shown as one text, line by line: a line starting with "#" is a heading (its leading "#" and spaces
// dropped, the rest verbatim), an empty line shows nothing, and every other line gets inline
// styling only (emphasis, strong, code, strikethrough, links) as escaped rich text. Block syntax
// (list and quote markers, numbered items, tables) stays literal, and lines never affect each other.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace parlune::intelligence {

struct NotesLine {
    bool heading = false;
    // A heading's plain text, or a body line as rich text whose characters are all escaped.
    QString text;
    bool operator==(const NotesLine&) const = default;
};

std::vector<NotesLine> notesLines(const QString& markdown);

// The notes as one rich-text document of those lines, one paragraph each, so that they are selected
// and copied as one text: headings bold at 15 px, body lines at 13 px, paragraphs 8 px apart and a
// heading after the first 7 px more.
QString notesDocument(const QString& markdown);

// One body line as rich text; spaces are kept as typed.
QString inlineNotesMarkdown(const QString& line);

// Whether a link in notes may be opened: notes are model output that folder content can steer, so
// only web pages and files inside one of the context folders qualify.
bool notesLinkMayOpen(const QString& target, const QStringList& contextFolders);

// The renderer's face for QML.
class NotesMarkdown : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE QString document(const QString& markdown) const { return notesDocument(markdown); }
    Q_INVOKABLE bool linkMayOpen(const QString& target, const QStringList& contextFolders) const
    {
        return notesLinkMayOpen(target, contextFolders);
    }
};

} // namespace parlune::intelligence
