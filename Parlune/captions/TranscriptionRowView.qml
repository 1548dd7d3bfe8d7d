import QtQuick
import Parlune.captions

// A caption in the transcript lists of the other windows: the caption turn at the lists' size.
CaptionTurnView {
    fontSize: 14
}
