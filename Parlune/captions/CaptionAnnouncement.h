#pragma once

// The text assistive technology announces for a caption list: the newest final caption with text,
// as "speaker: text" when it has a speaker. Drafts are not announced, so a caption is spoken once,
// when it settles. A view puts this text in the name of one accessible element, whose name change
// the platform passes on (Qt 6.4 has no live regions on Linux).

#include "Parlune/captions/CaptionListModel.h"
#include "Parlune/captions/TranscriptionItem.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace parlune::captions {

class CaptionAnnouncement : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The captions, in any order: a list of TranscriptionItem objects (a CaptionListModel's `items`
    // or a presenter's list).
    Q_PROPERTY(QVariant items READ items WRITE setItems NOTIFY itemsChanged)
    // Or a list model's captions, followed as its list changes.
    Q_PROPERTY(parlune::captions::CaptionListModel* model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(QString text READ text NOTIFY textChanged)

public:
    explicit CaptionAnnouncement(QObject* parent = nullptr);

    QVariant items() const { return m_itemsValue; }
    void setItems(const QVariant& items);
    void setCaptions(const QList<TranscriptionItem*>& items);
    CaptionListModel* model() const { return m_model; }
    void setModel(CaptionListModel* model);
    QString text() const { return m_text; }

signals:
    void itemsChanged();
    void modelChanged();
    void textChanged();

private:
    void refresh();

    QVariant m_itemsValue;
    QPointer<CaptionListModel> m_model;
    QMetaObject::Connection m_modelConnection;
    std::vector<QPointer<TranscriptionItem>> m_items;
    std::vector<QMetaObject::Connection> m_connections;
    QString m_text;
};

} // namespace parlune::captions
