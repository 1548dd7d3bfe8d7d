import QtQuick
import Parlune.captions

// The newest settled caption of a list for assistive technology: an element that draws nothing,
// whose accessible name is that caption, so each new one reaches a screen reader as a name change.
Item {
    id: announcer

    // TranscriptionItem objects in any order, or a list model of them.
    property var items
    property CaptionListModel model: null

    objectName: "captionAnnouncer"
    width: 1
    height: 1
    Accessible.role: Accessible.StaticText
    Accessible.name: announcement.text

    CaptionAnnouncement {
        id: announcement
        items: announcer.items
        model: announcer.model
    }
}
