import QtQuick
import Parlune.captions

// A caption's source or translation text: wrapped to the width it is given, never cut, selectable.
TextEdit {
    id: captionText

    required property real textSize
    required property real lineSpacing

    readOnly: true
    selectByMouse: true
    activeFocusOnPress: false
    textFormat: TextEdit.PlainText
    wrapMode: TextEdit.Wrap
    font.pixelSize: captionText.textSize

    CaptionLineSpacing {
        textDocument: captionText.textDocument
        spacing: captionText.lineSpacing
    }
}
