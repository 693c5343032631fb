// The paired-devices window. Holds no logic: every property is bound to the
// device list, the appearance and constants; button presses go to `host`. Every text
// is plain text: a name from a phone is shown as it is written, never as markup.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window

Window {
    id: window

    // Set by the host side: the list model of DeviceEntry rows, the object that
    // receives button presses, the pairing dialog's model, and whether the system
    // appearance is dark.
    property QtObject devices: null
    property QtObject host: null
    property QtObject pairing: null
    property bool dark: false

    readonly property color background: dark ? "#262626" : "#F0F0F0"
    readonly property color foreground: dark ? "#F2F2F7" : "#1C1C1E"
    readonly property color secondary: "#888888"
    readonly property int defaultTextSize: 12

    title: "Tavolet — Paired Devices"
    width: 520
    height: 400
    minimumWidth: 520
    maximumWidth: 520
    minimumHeight: 400
    maximumHeight: 400
    color: background

    ColumnLayout {
        id: page
        objectName: "page"
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        Item {
            id: header
            objectName: "header"
            Layout.fillWidth: true
            Layout.preferredHeight: headerRow.implicitHeight + 24
            implicitHeight: headerRow.implicitHeight + 24

            RowLayout {
                id: headerRow
                anchors.fill: parent
                anchors.margins: 12
                spacing: 10

                Text {
                    objectName: "title"
                    text: "Paired Devices"
                    textFormat: Text.PlainText
                    font.pixelSize: 18
                    font.weight: 700
                    color: window.foreground
                    verticalAlignment: Text.AlignVCenter
                    Layout.fillHeight: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                Item {
                    objectName: "spacer"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                }

                Button {
                    objectName: "pairButton"
                    text: "+ Pair New Device"
                    Layout.fillHeight: true
                    Accessible.role: Accessible.Button
                    Accessible.name: text
                    onClicked: if (window.host) window.host.pair_new_device()
                }
            }
        }

        Text {
            objectName: "emptyMessage"
            visible: deviceList.count === 0
            text: "No paired devices. Click '+ Pair New Device' to get started.\nInstall Tavolet on your phone first."
            textFormat: Text.PlainText
            color: window.secondary
            font.pixelSize: window.defaultTextSize
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignTop
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        ListView {
            id: deviceList
            objectName: "deviceList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 50
            clip: true
            leftMargin: 2
            rightMargin: 2
            topMargin: 2
            bottomMargin: 2
            boundsBehavior: Flickable.StopAtBounds
            model: window.devices
            Accessible.role: Accessible.List
            Accessible.name: "Paired devices"

            readonly property real visibleWidth: width - leftMargin - rightMargin
            contentWidth: visibleWidth

            ScrollBar.vertical: ScrollBar {}
            ScrollBar.horizontal: ScrollBar {}

            delegate: Item {
                id: row
                objectName: "deviceRow"

                required property string entryId
                required property string name
                required property string detail

                width: ListView.view.visibleWidth
                height: Math.max(textColumn.implicitHeight, removeButton.implicitHeight) + 16

                Item {
                    id: textColumn
                    objectName: "textColumn"
                    x: 8
                    y: 8
                    width: row.width - 16 - 12 - removeButton.width
                    height: row.height - 16
                    implicitHeight: 12 + nameLine.height + 10 + detailLine.height + 12

                    Text {
                        id: nameLine
                        objectName: "nameLine"
                        x: 12
                        y: 12
                        width: textColumn.width - 24
                        text: row.name
                        textFormat: Text.PlainText
                        font.pixelSize: window.defaultTextSize
                        font.weight: 600
                        color: window.foreground
                        wrapMode: Text.NoWrap
                        elide: Text.ElideRight
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }

                    Text {
                        id: detailLine
                        objectName: "detailLine"
                        x: 12
                        y: nameLine.y + nameLine.height + 10
                        width: textColumn.width - 24
                        text: row.detail
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: window.secondary
                        wrapMode: Text.NoWrap
                        elide: Text.ElideRight
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }

                Button {
                    id: removeButton
                    objectName: "removeButton"
                    text: "Remove"
                    x: row.width - 8 - width
                    y: 8
                    height: row.height - 16
                    Accessible.role: Accessible.Button
                    Accessible.name: text
                    onClicked: if (window.host) window.host.remove_device(row.entryId)
                }
            }
        }
    }

    PairDialog {
        model: window.pairing
    }
}
