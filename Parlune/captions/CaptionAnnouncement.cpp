/*
 * Reduces a set of captions to one string and keeps it current. Captions come in through setItems,
 * directly or from a followed list model, and go on to setCaptions, which rebuilds the connections
 * to the single items. Each watched change then leads to refresh, which works the text out anew
 * from the held items instead of patching the old one.
 */
#include "Parlune/captions/CaptionAnnouncement.h"

#include "core/PropertyUpdate.h"

#include <QSequentialIterable>

namespace parlune::captions {

CaptionAnnouncement::CaptionAnnouncement(QObject* parent) : QObject(parent) {}

// Entries that are not TranscriptionItem objects are dropped, and a value that is not a sequence
// counts as an empty list.
void CaptionAnnouncement::setItems(const QVariant& items)
{
    QList<TranscriptionItem*> found;
    if (items.canConvert<QSequentialIterable>())
        for (const QVariant& value : items.value<QSequentialIterable>())
            if (auto* item = qobject_cast<TranscriptionItem*>(value.value<QObject*>()))
                found.append(item);
    m_itemsValue = items;
    setCaptions(found);
    emit itemsChanged();
}

void CaptionAnnouncement::setModel(CaptionListModel* model)
{
    if (model == m_model)
        return;
    disconnect(m_modelConnection);
    m_model = model;
    if (model) {
        m_modelConnection = connect(model, &CaptionListModel::itemsChanged, this,
                                    [this] { setItems(QVariant::fromValue(m_model->items())); });
        setItems(QVariant::fromValue(model->items()));
    }
    emit modelChanged();
}

void CaptionAnnouncement::setCaptions(const QList<TranscriptionItem*>& items)
{
    // Without this an item present in both the old and the new list would call refresh twice for
    // one change.
    for (const QMetaObject::Connection& connection : m_connections)
        disconnect(connection);
    m_connections.clear();
    m_items.clear();
    for (TranscriptionItem* item : items) {
        m_items.emplace_back(item);
        // A draft that settles, or a settled caption revised, changes what is announced.
        m_connections.push_back(connect(item, &TranscriptionItem::isFinalChanged, this, &CaptionAnnouncement::refresh));
        m_connections.push_back(
            connect(item, &TranscriptionItem::displayTextChanged, this, &CaptionAnnouncement::refresh));
        m_connections.push_back(
            connect(item, &TranscriptionItem::speakerLabelChanged, this, &CaptionAnnouncement::refresh));
    }
    refresh();
}

void CaptionAnnouncement::refresh()
{
    const TranscriptionItem* newest = nullptr;
    // On equal timestamps the later entry wins: with 5, 7, 7 the third is taken. Items deleted
    // meanwhile read as null and are passed over.
    for (const QPointer<TranscriptionItem>& item : m_items)
        if (item && item->isFinal() && !item->displayText().trimmed().isEmpty() &&
            (!newest || item->timestamp() >= newest->timestamp()))
            newest = item;
    QString text;
    if (newest) {
        text = newest->displayText().trimmed();
        if (newest->speakerLabel() && !newest->speakerLabel()->isEmpty())
            text = *newest->speakerLabel() + QStringLiteral(": ") + text;
    }
    updateProperty(*this, m_text, text, &CaptionAnnouncement::textChanged);
}

} // namespace parlune::captions
