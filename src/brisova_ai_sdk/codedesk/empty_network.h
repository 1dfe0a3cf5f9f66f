// empty_network.h - one network namespace with nothing in it but a loopback that is down, made
// once per host process and entered by each confined run of a root host. Making a network
// namespace is the dearest step of starting a confined program, and the kernel tears each one
// down again later on a worker of its own; runs cannot reach one another through a shared one,
// since the filter refuses every socket and Landlock scopes abstract sockets to their run.
#pragma once

namespace codedesk {

/// A descriptor of that namespace (open for the host's life, closed on exec; made again where
/// it is no longer that one, after a fork whose child closed it), or -1 where this
/// process may not make one: then each run is cloned into a network namespace of its own.
/// For a root host only (`setns` into it needs the capability over it).
int empty_network_namespace();

}  // namespace codedesk
