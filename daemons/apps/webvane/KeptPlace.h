#pragma once
// A place at the connection cap that a request keeps, given and counted by whoever bounds such
// places (the login throttle, AccessManager), not by the connection layer: a route takes one when
// it is resolved (HttpRoute::place), the connection layer asks keep() once the request is
// complete (or once its header is read, when it waits in a spare place over the cap: a kept
// place lets it wait there for its check), and destroys the place when the reply is written
// whole or the connection closes. A place's count is the giver's alone, so that one bound counts
// a login from its turn until its answer, and bounds the logins waiting over the cap.

class KeptPlace {
public:
    virtual ~KeptPlace() = default; // gives the place back, if it is counted
    // Whether the connection keeps its place from now until its reply is written; on the
    // request's I/O thread, once or twice (once kept, it stays kept).
    virtual bool keep() = 0;
};
