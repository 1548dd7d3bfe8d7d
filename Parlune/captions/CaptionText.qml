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
    // Read by assistive technology as text: a read-only text edit alone shows it no text on Qt 6.4.
    Accessible.role: Accessible.StaticText
    Accessible.name: captionText.text

    CaptionLineSpacing {
        textDocument: captionText.textDocument
        spacing: captionText.lineSpacing
    }
}
