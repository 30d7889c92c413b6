"""Runs telo.campaign (see there) as `telo campaign --dask` starts it: by
this file's path, so that Python imports the telo package beside it and
nothing from the current folder."""

import sys

from telo.campaign import main

if __name__ == "__main__":
    sys.exit(main())
