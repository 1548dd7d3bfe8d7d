#pragma once

// Extra space between the lines of a selectable caption text (a TextEdit has no line height of its
// own): it sets the spacing on every block of the text's document, again after each change of text.

#include <QObject>
#include <QPointer>
#include <QQuickTextDocument>
#include <QtQml/qqmlregistration.h>

namespace parlune::captions {

class CaptionLineSpacing : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickTextDocument* textDocument READ textDocument WRITE setTextDocument NOTIFY changed)
    Q_PROPERTY(double spacing READ spacing WRITE setSpacing NOTIFY changed)

public:
    explicit CaptionLineSpacing(QObject* parent = nullptr);

    QQuickTextDocument* textDocument() const { return m_textDocument; }
    void setTextDocument(QQuickTextDocument* document);
    double spacing() const { return m_spacing; }
    void setSpacing(double value);

signals:
    void changed();

private:
    void apply();

    QPointer<QQuickTextDocument> m_textDocument;
    double m_spacing = 0;
    bool m_applying = false;
};

} // namespace parlune::captions
