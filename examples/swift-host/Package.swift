// swift-tools-version:5.7
// A Swift host that takes the Zentavo package as any dependency: by its path here (a released
// host names the repository's URL and a version instead).
import PackageDescription

let package = Package(
    name: "SwiftHost",
    platforms: [.macOS(.v12)],
    dependencies: [
        .package(name: "Zentavo", path: "../.."),
    ],
    targets: [
        .executableTarget(
            name: "SwiftHost",
            dependencies: [.product(name: "Zentavo", package: "Zentavo")],
            path: "Sources/SwiftHost"
        ),
    ]
)
