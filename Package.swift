// swift-tools-version:5.7
// The Swift package of the client library: `Zentavo`, a Swift API over the C interface, which
// SwiftPM builds from the library's own C++ sources (no installation needed, no unsafe flags, so
// hosts can take it as a dependency: `.package(path: ".../zentavo")`). The helpers are not built
// here: they come from the project's CMake build or an installation (docs/host-guide.md, Swift).
import PackageDescription

let package = Package(
    name: "Zentavo",
    platforms: [.macOS(.v12)],
    products: [
        .library(name: "Zentavo", targets: ["Zentavo"]),
    ],
    targets: [
        // nlohmann-json's header for the C++ sources, found through pkg-config where it is not on
        // the compiler's own search path (Homebrew's prefix on macOS).
        .systemLibrary(
            name: "CNlohmannJson",
            path: "swift/CNlohmannJson",
            pkgConfig: "nlohmann_json",
            providers: [.apt(["nlohmann-json3-dev"]), .brew(["nlohmann-json"])]
        ),
        // What hosts and helpers agree on, used by the client's sources. Its module map
        // (protocol/include/module.modulemap) names no header: they are C++, included as they are.
        .target(
            name: "ZentavoProtocol",
            dependencies: ["CNlohmannJson"],
            path: "protocol",
            sources: ["src"],
            publicHeadersPath: "include"
        ),
        // The C interface. Its module map is client/include/module.modulemap, the root of the
        // target's public headers where SwiftPM looks for one; it names zentavo_client.h alone,
        // as the other headers there are C++.
        .target(
            name: "CZentavoClient",
            dependencies: ["ZentavoProtocol"],
            path: "client",
            sources: ["src"],
            publicHeadersPath: "include",
            cxxSettings: [
                .headerSearchPath("src"),
                // No installation: the helpers are given, or found beside the running program.
                .define("ZENTAVO_INSTALLED_HELPER_FOLDER", to: "\"\""),
                .define("ZENTAVO_HELPERS_FROM_LIBRARY", to: "\"\""),
                .define("ZENTAVO_HELPERS_FROM_PROGRAMS", to: "\"\""),
            ]
        ),
        .target(
            name: "Zentavo",
            dependencies: ["CZentavoClient"],
            path: "swift/Sources/Zentavo"
        ),
        .testTarget(
            name: "ZentavoTests",
            dependencies: ["Zentavo"],
            path: "swift/Tests/ZentavoTests"
        ),
    ],
    cxxLanguageStandard: .cxx20
)
