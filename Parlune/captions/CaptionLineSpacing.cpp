/*
 * Holds one line distance on all blocks of a text document. A new document, a new spacing and the
 * document's own change signal each lead to apply, which corrects the blocks that differ. Those
 * corrections raise the same signal, so m_applying turns the nested calls away.
 */
#include "Parlune/captions/CaptionLineSpacing.h"
#include "core/PropertyUpdate.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace parlune::captions {

CaptionLineSpacing::CaptionLineSpacing(QObject* parent) : QObject(parent) {}

void CaptionLineSpacing::setTextDocument(QQuickTextDocument* document)
{
    if (m_textDocument == document)
        return;
    // The signal comes from the inner QTextDocument, not from its QQuickTextDocument wrapper, so
    // connections are cut and made there.
    if (m_textDocument && m_textDocument->textDocument())
        disconnect(m_textDocument->textDocument(), nullptr, this, nullptr);
    m_textDocument = document;
    if (document && document->textDocument())
        connect(document->textDocument(), &QTextDocument::contentsChanged, this, &CaptionLineSpacing::apply);
    emit changed();
    apply();
}

void CaptionLineSpacing::setSpacing(double value)
{
    if (!updateField(m_spacing, value))
        return;
    emit changed();
    apply();
}

void CaptionLineSpacing::apply()
{
    if (m_applying || !m_textDocument)
        return;
    QTextDocument* document = m_textDocument->textDocument();
    if (!document)
        return;
    // Setting the format changes the document again; only a block that lacks the spacing is touched.
    m_applying = true;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat current = block.blockFormat();
        if (current.lineHeightType() == QTextBlockFormat::LineDistanceHeight && current.lineHeight() == m_spacing)
            continue;
        // This format holds the line height settings alone, so merging it leaves the block's
        // alignment and indents as they were.
        QTextBlockFormat format;
        format.setLineHeight(m_spacing, QTextBlockFormat::LineDistanceHeight);
        QTextCursor cursor(block);
        cursor.mergeBlockFormat(format);
    }
    m_applying = false;
}

} // namespace parlune::captions
