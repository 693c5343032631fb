// A modal dialog over the paired-devices window in the toolkit's standard style: a
// title, an explanation and its buttons. With an acceptText it asks: Cancel (the
// default button, also Return and Escape) and acceptText; without, it tells: OK.
// Made and opened by the host side (DialogQueue); no part of the window's own tree.
// The title and the message are plain text: they may quote a phone's name.
import QtQuick
import QtQuick.Controls

Dialog {
    id: dialog
    objectName: "alertDialog"

    property string message
    property string acceptText
    readonly property bool asks: acceptText.length > 0

    function defaultButton() {
        return buttons.standardButton(asks ? DialogButtonBox.Cancel : DialogButtonBox.Ok)
    }

    // Once closed, however that happened.
    signal finished(bool accepted)

    anchors.centerIn: parent
    width: Math.min(400, parent ? parent.width - 40 : 400)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape

    // The style's header, with the title as plain text.
    header: Label {
        objectName: "alertTitle"
        text: dialog.title
        textFormat: Text.PlainText
        visible: dialog.title.length > 0
        elide: Label.ElideRight
        font.bold: true
        padding: 12
        background: Rectangle {
            x: 1; y: 1
            width: parent.width - 2
            height: parent.height - 1
            color: dialog.palette.window
        }
    }

    contentItem: Label {
        objectName: "alertMessage"
        text: dialog.message
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        maximumLineCount: 12
        elide: Text.ElideRight
    }

    footer: DialogButtonBox {
        id: buttons
        objectName: "alertButtons"
        standardButtons: dialog.asks ? DialogButtonBox.Cancel : DialogButtonBox.Ok
        // The style's own push button, like every other button of the window.
        delegate: Button {}
    }

    Component {
        id: acceptButton
        Button {
            objectName: "alertAccept"
            text: dialog.acceptText
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }

    Component.onCompleted: if (asks) buttons.addItem(acceptButton.createObject(buttons))

    // Return and Enter choose the default button wherever the focus is; Space the focused one.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: dialog.opened
        onActivated: dialog.defaultButton().clicked()
    }

    onOpened: {
        const button = defaultButton()
        button.highlighted = true
        button.forceActiveFocus()
    }
    onClosed: finished(result === Dialog.Accepted)
}
