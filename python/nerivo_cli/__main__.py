import sys

from nerivo_cli.main import main

sys.exit(main())
